// POSIX implementation of the memory hints and the resident size.
#include <sys/mman.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <unistd.h>

#include <cstdint>
#include <fstream>

#include "base/memory.h"

namespace mx {

void adviseHugePages(void* p, size_t n) {
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  auto begin = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  auto end = (reinterpret_cast<uintptr_t>(p) + n) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)p;
  (void)n;
#endif
}

void mapLargeBlocksSeparately() {
#if defined(__GLIBC__)
  // Setting the threshold also fixes it: glibc no longer raises it after a large block is freed.
  // Smaller blocks (parse buffers) stay in the heap, which reuses their pages.
  ::mallopt(M_MMAP_THRESHOLD, 8 << 20);
#endif
}

size_t residentMemoryBytes() {
  std::ifstream in("/proc/self/statm");
  size_t pages = 0, resident = 0;
  if (!(in >> pages >> resident)) return 0;
  long pageSize = ::sysconf(_SC_PAGESIZE);
  return pageSize > 0 ? resident * static_cast<size_t>(pageSize) : 0;
}

}  // namespace mx
