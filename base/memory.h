// Hints to the operating system about how memory will be used, and what it holds resident.
#pragma once

#include <cstddef>

namespace mx {

// Asks for [p, p + n) to be backed by large pages where the system supports it, so that
// filling a buffer of tens of megabytes costs a few page faults instead of thousands. A hint
// only: nothing changes for the caller when it is ignored.
void adviseHugePages(void* p, size_t n);

// Makes the pages of [p, p + n) present and writable now, without changing what they hold, so
// that writing into them later meets no page faults. Safe while another thread writes into the
// range. A hint like the one above: where the system can't, nothing happens.
void prefaultForWriting(void* p, size_t n);
// False where prefaultForWriting never does anything, so callers needn't set work up for it.
bool prefaultsPages();

// Makes every block of 8 MiB or more a mapping of its own, given back to the system when freed.
// Without it the heap serves a store file's buffer (tens of megabytes) from its own pages once
// the first such buffer was freed, and each later read leaves a hole that size in the heap, one
// per thread that reads stores. Call once, at start-up, before other threads exist.
void mapLargeBlocksSeparately();

// The memory this process holds resident (on Windows its working set), in bytes; 0 when the
// system doesn't say.
size_t residentMemoryBytes();

}  // namespace mx
