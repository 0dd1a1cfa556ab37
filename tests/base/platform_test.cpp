// The file functions whose implementations differ between systems, run alike on each: a
// replacement leaves the old or the new file whole whatever else has it open, and names in
// Vietnamese and CJK go to disk and come back as the same UTF-8.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "base/fs.h"
#include "tests/support/temp_dir.h"

namespace mx {
namespace {

namespace fs = std::filesystem;

std::string readWhole(std::istream& in) {
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Where a reader holds the file open, Windows may refuse the rename: then the write reports it
// and the old file stays. POSIX always replaces it (fs_posix_test.cpp).
TEST(Platform, AtomicReplaceLeavesTheOldOrTheNewFileWhole) {
  const std::string oldBytes(100000, 'o');
  const std::string newBytes(150000, 'n');
  struct Case {
    const char* name;
    // Prepares the situation once the old file is written; may return a reader holding it.
    std::function<std::unique_ptr<std::ifstream>(const fs::path& file)> before;
  } cases[] = {
      {"over an existing file", [](const fs::path&) { return nullptr; }},
      {"over a longer leftover temporary file",
       [](const fs::path& file) {
         std::ofstream(fs::path(file) += ".tmp", std::ios::binary) << std::string(200000, 'x');
         return nullptr;
       }},
      {"while a reader holds the file open",
       [](const fs::path& file) {
         return std::make_unique<std::ifstream>(file, std::ios::binary);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    AtomicFile f(dir.path() / "store.json");
    ASSERT_TRUE(f.write(oldBytes).ok());
    auto reader = c.before(f.path());
    if (reader) {
      ASSERT_TRUE(reader->is_open());
    }

    Outcome r = f.write(newBytes);
    std::string now = readFile(f.path()).value_or("(unreadable)");
    if (r.ok()) {
      EXPECT_TRUE(now == newBytes) << "not the new file: " << now.size() << " bytes";
    } else {
      EXPECT_TRUE(now == oldBytes)
          << r.error().text() << "; not the old file: " << now.size() << " bytes";
    }
    if (reader) {
      EXPECT_TRUE(readWhole(*reader) == oldBytes) << "the reader saw something else";
      reader.reset();
    }
    // Once nothing else holds it, the next write goes through on every system.
    ASSERT_TRUE(f.write("last").ok());
    EXPECT_EQ(readFile(f.path()).value_or(""), "last");
    EXPECT_FALSE(fs::exists(fs::path(f.path()) += ".tmp"));
  }
}

std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(pathToUtf8(entry.path().filename()));
  }
  return names;
}

// The names a user's profile folder and a chat's saved files might have.
TEST(Platform, Utf8NamesAreCreatedListedReadAndRemoved) {
  const std::string names[] = {
      "Nguyễn Thị Ánh",
      "張偉的帳戶",
      "Đặng Hoàng 日本語 한국어",
  };
  test::TempDir dir;
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    const fs::path home = dir.path() / pathFromUtf8(name);
    const fs::path acc = home / "acc" / "nick_1";
    ASSERT_TRUE(makeDirs(acc).ok());
    EXPECT_TRUE(checkWritableDir(acc).ok());
    AtomicFile f(acc / pathFromUtf8(name + ".json"));
    ASSERT_TRUE(f.write(name).ok());

    EXPECT_THAT(namesIn(dir.path()), testing::Contains(name));
    EXPECT_EQ(namesIn(acc), std::vector<std::string>{name + ".json"});
    std::string bytes;
    FileRead r = readDataFile(f.path(), bytes);
    EXPECT_TRUE(r.ok()) << r.failure;
    EXPECT_EQ(bytes, name);

    removeAll(home);
    EXPECT_FALSE(fs::exists(home));
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace mx
