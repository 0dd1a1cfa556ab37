// Faulting in a buffer's pages ahead of the thread that fills it.
#pragma once

#include <cstddef>
#include <span>
#include <thread>
#include <vector>

namespace mx {

// Faults in the pages of some buffers on a thread of its own while the caller fills them from
// their starts, all of them at the same pace: a buffer of megabytes is fresh memory, and a
// download writing into it would otherwise stop at every page to have it zeroed and mapped. The
// destructor waits for the thread, so the buffers must stay where they are until then (reserve
// them at their final size first). Nothing is written into them.
class PagesAhead {
 public:
  explicit PagesAhead(std::vector<std::span<char>> buffers);
  ~PagesAhead();
  PagesAhead(const PagesAhead&) = delete;
  PagesAhead& operator=(const PagesAhead&) = delete;

 private:
  std::thread thread_;
};

}  // namespace mx
