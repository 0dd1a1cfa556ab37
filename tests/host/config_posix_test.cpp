// Media pruning with a directory's time set back, which std::filesystem does only on POSIX.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "host/media_prune.h"
#include "tests/support/temp_dir.h"

namespace mx {
namespace {

namespace fs = std::filesystem;

TEST(MediaPrunePosix, AnOldDirectoryThatIsNotEmptyStays) {
  test::TempDir tmp;
  auto dir = tmp.path() / "acc" / "a1" / "media" / "full_dir";
  fs::create_directories(dir);
  std::ofstream(dir / "inner") << "x";
  const auto now = fs::file_time_type::clock::now();
  const auto week = std::chrono::seconds(7 * 24 * 3600);
  fs::last_write_time(dir, now - week - std::chrono::hours(1));
  pruneMediaCache(tmp.path(), week, now);
  EXPECT_TRUE(fs::exists(dir / "inner"));
}

}  // namespace
}  // namespace mx
