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

void prefaultForWriting(void* p, size_t n) {
  // Linux 5.14 and later; older kernels refuse the advice, which changes nothing.
#ifdef MADV_POPULATE_WRITE
  static const auto kPage = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  if (n == 0 || kPage == 0) return;
  // Whole pages around the range: the pages a buffer touches are mapped, and the advice leaves
  // what they hold alone.
  const auto begin = reinterpret_cast<uintptr_t>(p) & ~(kPage - 1);
  const auto end = (reinterpret_cast<uintptr_t>(p) + n + kPage - 1) & ~(kPage - 1);
  ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
  (void)p;
  (void)n;
#endif
}

bool prefaultsPages() {
#ifdef MADV_POPULATE_WRITE
  return true;
#else
  return false;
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
