// e2ee.db and its journal are the owner's alone, even where the umask would allow more.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "clients/e2ee/key_db.h"
#include "tests/support/temp_dir.h"

namespace mx::e2ee {
namespace {

mode_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(KeyDbPosix, TheFileAndItsJournalAreOwnerOnly) {
  test::TempDir tmp;
  const mode_t before = ::umask(0);
  auto db = KeyDb::open(tmp.path() / "e2ee.db");
  ::umask(before);
  ASSERT_TRUE(db) << db.error().text();
  ASSERT_TRUE((*db)->exec("CREATE TABLE t (k TEXT)"));
  EXPECT_EQ(modeOf(tmp.path() / "e2ee.db"), 0600u);
  EXPECT_EQ(modeOf(tmp.path() / "e2ee.db-wal"), 0600u);
}

// A '?' would end the path of a "file:" URI; here it is part of the name.
TEST(KeyDbPosix, AQuestionMarkIsPartOfTheName) {
  test::TempDir tmp;
  const auto file = tmp.path() / "e2ee?mode=memory.db";
  {
    auto db = KeyDb::open(file);
    ASSERT_TRUE(db) << db.error().text();
    ASSERT_TRUE((*db)->exec("CREATE TABLE t (k TEXT)"));
  }
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "e2ee"));
}

}  // namespace
}  // namespace mx::e2ee
