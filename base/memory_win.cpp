// Windows implementation of the memory hints: large pages need a privilege ordinary users
// lack, so the hint is ignored.
#include "base/memory.h"

namespace mx {

void adviseHugePages(void*, size_t) {}

}  // namespace mx
