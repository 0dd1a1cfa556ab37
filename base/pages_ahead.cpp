#include "base/pages_ahead.h"

#include "base/memory.h"

namespace mx {
namespace {

// Each buffer is faulted in this many slices, one of each in turn, so that none waits for the
// others to be done.
constexpr size_t kSlices = 16;

}  // namespace

PagesAhead::PagesAhead(std::vector<std::span<char>> buffers) {
  if (!prefaultsPages()) return;  // no thread for nothing to do
  thread_ = std::thread([buffers = std::move(buffers)] {
    for (size_t slice = 0; slice < kSlices; ++slice) {
      for (std::span<char> b : buffers) {
        const size_t from = b.size() * slice / kSlices;
        const size_t to = b.size() * (slice + 1) / kSlices;
        if (to > from) prefaultForWriting(b.data() + from, to - from);
      }
    }
  });
}

PagesAhead::~PagesAhead() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace mx
