// e2ee.db opens by its plain path, whatever characters the path holds, with the settings every
// use relies on, and keeps what was written across a reopen.
#include "clients/e2ee/key_db.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/fs.h"
#include "tests/support/temp_dir.h"

namespace mx::e2ee {
namespace {

TEST(KeyDb, OpensAnyPathWithItsSettingsAndKeepsData) {
  test::TempDir tmp;
  // Characters a "file:" URI would have read as its own syntax, and Vietnamese ('?', which
  // Windows refuses in names, is in the POSIX twin).
  const auto dir = tmp.path() / pathFromUtf8("tài khoản #%20 a");
  ASSERT_TRUE(makeDirs(dir));
  const auto file = dir / "e2ee.db";
  {
    auto db = KeyDb::open(file);
    ASSERT_TRUE(db) << db.error().text();
    const std::pair<const char*, const char*> settings[] = {
        {"PRAGMA journal_mode", "wal"},
        {"PRAGMA foreign_keys", "1"},
        {"PRAGMA synchronous", "2"},  // FULL
        {"PRAGMA busy_timeout", "10000"},
    };
    for (const auto& [query, want] : settings) {
      auto got = (*db)->queryText(query);
      ASSERT_TRUE(got) << query;
      EXPECT_EQ(*got, want) << query;
    }
    ASSERT_TRUE((*db)->exec("CREATE TABLE t (k TEXT PRIMARY KEY); INSERT INTO t VALUES ('x')"));
    EXPECT_TRUE(std::filesystem::exists(dir / "e2ee.db-wal"));
  }
  EXPECT_TRUE(std::filesystem::exists(file)) << "opened under another name";
  auto again = KeyDb::open(file);
  ASSERT_TRUE(again) << again.error().text();
  auto k = (*again)->queryText("SELECT k FROM t");
  ASSERT_TRUE(k);
  EXPECT_EQ(*k, "x");
  EXPECT_FALSE((*again)->exec("INSERT INTO t VALUES ('x')")) << "a failed statement is an error";
}

TEST(KeyDb, APathThatIsNoFileIsAnError) {
  test::TempDir tmp;
  EXPECT_FALSE(KeyDb::open(tmp.path()));  // a directory
  EXPECT_FALSE(KeyDb::open(tmp.path() / "missing" / "e2ee.db"));
}

}  // namespace
}  // namespace mx::e2ee
