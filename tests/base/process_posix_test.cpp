// The open-file limit: a service holding a few sockets for each of hundreds of accounts needs
// more than the usual soft limit of 1,024, and may take up to the hard limit.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "base/process.h"

namespace mx {
namespace {

TEST(OpenFileLimit, IsRaisedToTheHardLimit) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit lowered = before;
  lowered.rlim_cur = before.rlim_max < 256 ? before.rlim_max : 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);

  const uint64_t got = raiseOpenFileLimit();
  rlimit after{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(got, after.rlim_cur == RLIM_INFINITY ? UINT64_MAX : after.rlim_cur);
  setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
}  // namespace mx
