// Image sizes of data longer than an int, which takes mapped memory that is never touched.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <string>

#include "base/image_size.h"
#include "tests/base/image_headers.h"

namespace mx {
namespace {

// The readers take an int length: data past INT_MAX bytes is refused outright, not cut to a
// length that wraps (here 4 GiB + 64 would wrap to 64, a valid PNG's worth of bytes).
TEST(ImageSize, NothingForDataLongerThanAnInt) {
  const size_t length = (size_t{1} << 32) + 64;
  void* mapped = mmap(nullptr, length, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  std::string header = test::png(640, 480);
  std::memcpy(mapped, header.data(), header.size());
  std::string_view data(static_cast<const char*>(mapped), length);

  EXPECT_TRUE(imageSize(data.substr(0, 64)).has_value());  // the same bytes, a small length
  EXPECT_FALSE(imageSize(data).has_value());
  munmap(mapped, length);
}

}  // namespace
}  // namespace mx
