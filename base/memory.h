// Hints to the operating system about how memory will be used, and what it holds resident.
#pragma once

#include <cstddef>

namespace mx {

// Asks for [p, p + n) to be backed by large pages where the system supports it, so that
// filling a buffer of tens of megabytes costs a few page faults instead of thousands. A hint
// only: nothing changes for the caller when it is ignored.
void adviseHugePages(void* p, size_t n);

// Gives the pages the heap holds free back to the system. Reading a store leaves holes where its
// file and parse buffers were; after many reads they add up to several stores' worth.
void releaseFreeMemory();

// The memory this process holds resident (on Windows its working set), in bytes; 0 when the
// system doesn't say.
size_t residentMemoryBytes();

}  // namespace mx
