// Hints to the operating system about how memory will be used.
#pragma once

#include <cstddef>

namespace mx {

// Asks for [p, p + n) to be backed by large pages where the system supports it, so that
// filling a buffer of tens of megabytes costs a few page faults instead of thousands. A hint
// only: nothing changes for the caller when it is ignored.
void adviseHugePages(void* p, size_t n);

}  // namespace mx
