// Reading data files: only regular files within the size cap are read, and nothing blocks.
#include "base/fs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/base/read_data_file_cases.h"
#include "tests/support/temp_dir.h"

namespace mx {

namespace fs = std::filesystem;

// Shared with fs_posix_test.cpp, so it stays outside the unnamed namespace. `c.failure` picks the
// branch: empty means the read must succeed, "missing" is a keyword checked through the `missing`
// flag, and other text must occur somewhere in the reported failure.
void expectReadDataFile(const fs::path& p, const ReadDataFileCase& c) {
  SCOPED_TRACE(c.name);
  // Callers pass one path for a whole table, so whatever the previous case made there, a directory
  // or a link included, has to go before `make` runs. A link is removed itself, not its target.
  fs::remove_all(p);
  c.make(p);
  // Starts non-empty so that the checks below can tell a buffer that was replaced or cleared from
  // one that was appended to or left alone.
  std::string bytes = "stale";
  FileRead r = readDataFile(p, bytes, 64);
  std::string want = c.failure;
  if (want.empty()) {
    EXPECT_TRUE(r.ok()) << r.failure;
    EXPECT_EQ(bytes.size(), fs::file_size(p));
    EXPECT_EQ(bytes.find("stale"), std::string::npos);
  } else if (want == "missing") {
    EXPECT_TRUE(r.missing);
    EXPECT_TRUE(bytes.empty());
  } else {
    EXPECT_FALSE(r.missing);
    EXPECT_NE(r.failure.find(want), std::string::npos) << r.failure;
    EXPECT_TRUE(bytes.empty());
  }
}

namespace {

// Links, FIFOs and devices are in fs_posix_test.cpp.
TEST(ReadDataFile, OnlyRegularFilesWithinTheCapAreRead) {
  test::TempDir dir;
  // The 65 bytes of "over the cap" are one more than the 64 that expectReadDataFile passes, and
  // its failure text repeats that 64: change them together.
  const ReadDataFileCase cases[] = {
      {"regular file", [](const fs::path& p) { std::ofstream(p) << "{\"a\":1}"; }, ""},
      {"empty file", [](const fs::path& p) { std::ofstream{p}; }, ""},
      {"no file", [](const fs::path&) {}, "missing"},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }, "directory"},
      {"over the cap", [](const fs::path& p) { std::ofstream(p) << std::string(65, 'x'); },
       "larger than 64 bytes"},
  };
  for (const auto& c : cases) expectReadDataFile(dir.path() / "data.json", c);
}

TEST(ReadDataFile, ASparseFileOverTheRealCapIsRefusedUnread) {
  test::TempDir dir;
  const fs::path p = dir.path() / "store.json";
  // resize_file needs a file that exists, so an empty one is made first.
  std::ofstream{p};
  fs::resize_file(p, kMaxDataFileBytes + 1);  // sparse: no disk space, no time
  std::string bytes;
  // No cap is passed, so this checks the default one at the first size beyond it.
  FileRead r = readDataFile(p, bytes);
  EXPECT_NE(r.failure.find("larger than"), std::string::npos) << r.failure;
  EXPECT_TRUE(bytes.empty());
  EXPECT_EQ(fs::file_size(p), kMaxDataFileBytes + 1);  // left as it was
}

TEST(AtomicFile, RemoveLeftoverDeletesOnlyTheTemporaryFile) {
  test::TempDir dir;
  AtomicFile f(dir.path() / "store.json");
  std::ofstream(dir.path() / "store.json") << "kept";
  // The leftover is recognised by its name, the target's own with ".tmp" added.
  std::ofstream(dir.path() / "store.json.tmp") << std::string(1000, 'x');
  f.removeLeftover();
  EXPECT_FALSE(fs::exists(dir.path() / "store.json.tmp"));
  EXPECT_EQ(readFile(dir.path() / "store.json").value_or(""), "kept");
  f.removeLeftover();  // nothing left: no harm
}

TEST(Fs, MakeDirsReportsWhatIsInTheWay) {
  test::TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  struct Case {
    fs::path path;
    bool ok;
  } cases[] = {
      {dir.path() / "a" / "b", true},
      {dir.path() / "file", false},        // a file where the directory should be
      {dir.path() / "file" / "b", false},  // a file where a parent should be
  };
  for (const auto& c : cases) {
    auto r = makeDirs(c.path);
    EXPECT_EQ(r.ok(), c.ok) << c.path;
    if (!r.ok()) {
      // The message has to say which path failed, not only that one did.
      EXPECT_NE(r.error().text().find(dir.path().string()), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace mx
