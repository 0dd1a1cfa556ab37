#include "base/clock.h"

namespace mx {
namespace {
class RealClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::now();
  }
};
}  // namespace

const Clock& Clock::real() {
  static const RealClock c;
  return c;
}

}  // namespace mx
