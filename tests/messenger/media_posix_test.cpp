// The media cache's directory and files carry the owner-only modes of POSIX systems.
#include <gtest/gtest.h>

#include <filesystem>

#include "messenger/media_cache.h"
#include "tests/support/temp_dir.h"

namespace mx {
namespace {

namespace fs = std::filesystem;

fs::perms mode(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }

TEST(MediaCachePosix, WritesOwnerOnlyFiles) {
  test::TempDir tmp;
  const fs::path acc = tmp.path() / "acc" / "a";
  fs::create_directories(acc);
  cacheMedia(acc, "m", "first");
  EXPECT_EQ(mode(acc / "media"), fs::perms::owner_all);
  EXPECT_EQ(mode(acc / "media" / "6d"), fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace mx
