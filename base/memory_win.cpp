// Windows implementation of the memory hints and the resident size. Large pages need a
// privilege ordinary users lack, so the hint is ignored.
#include <windows.h>
// After windows.h:
#include <psapi.h>

#include "base/memory.h"

namespace mx {

void adviseHugePages(void*, size_t) {}

// Windows has no way to fault in private pages without writing them.
void prefaultForWriting(void*, size_t) {}
bool prefaultsPages() { return false; }

// The Windows heap already gives blocks of about half a megabyte and more their own mapping.
void mapLargeBlocksSeparately() {}

size_t residentMemoryBytes() {
  PROCESS_MEMORY_COUNTERS counters{};
  if (!::K32GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return counters.WorkingSetSize;
}

}  // namespace mx
