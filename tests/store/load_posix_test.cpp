// An unusable store.json that only POSIX file systems can have.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/store/load_cases.h"

namespace mx {
namespace {

namespace fs = std::filesystem;

TEST(StoreLoadPosix, AFifoOrALinkToADeviceGivesAnEmptyStoreAndOneWarning) {
  const UnusableStoreFile cases[] = {
      {"a FIFO", [](auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
      {"a link to /dev/zero", [](auto& p) { fs::create_symlink("/dev/zero", p); },
       "not a regular file"},
  };
  for (const auto& c : cases) expectUnusableStoreFile(c);
}

}  // namespace
}  // namespace mx
