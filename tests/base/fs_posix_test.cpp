// What only POSIX file systems have: FIFOs, links to devices, and owner-only modes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/fs.h"
#include "tests/base/read_data_file_cases.h"
#include "tests/support/temp_dir.h"

namespace mx {
namespace {

namespace fs = std::filesystem;

TEST(ReadDataFilePosix, LinksFifosAndDevicesAreNotReadNorWaitedOn) {
  test::TempDir dir;
  const ReadDataFileCase cases[] = {
      {"FIFO without a writer", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "not a regular file"},
      {"link to an endless device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       "not a regular file"},
      {"dangling link", [](const fs::path& p) { fs::create_symlink("nowhere", p); }, "missing"},
  };
  for (const auto& c : cases) expectReadDataFile(dir.path() / "data.json", c);
}

// Where Windows may refuse (platform_test.cpp), POSIX renames over a file a reader holds open;
// the reader goes on reading the old one.
TEST(FsPosix, AReaderHoldingTheFileDoesNotStopItsReplacement) {
  test::TempDir dir;
  AtomicFile f(dir.path() / "store.json");
  ASSERT_TRUE(f.write("old").ok());
  std::ifstream reader(f.path(), std::ios::binary);
  ASSERT_TRUE(f.write("new").ok());
  EXPECT_EQ(readFile(f.path()).value_or(""), "new");
  std::string seen;
  reader >> seen;
  EXPECT_EQ(seen, "old");
}

TEST(FsPosix, FilesAndDirectoriesAreOwnerOnly) {
  test::TempDir dir;
  AtomicFile f(dir.path() / "x.json");
  ASSERT_TRUE(f.write("new").ok());
  auto deep = dir.path() / "a" / "b" / "c";
  ASSERT_TRUE(makeDirs(deep).ok());
  const struct {
    fs::path path;
    fs::perms want;
  } cases[] = {
      {f.path(), fs::perms::owner_read | fs::perms::owner_write},
      {deep, fs::perms::owner_all},
      {dir.path() / "a", fs::perms::owner_all},
  };
  for (const auto& c : cases) EXPECT_EQ(fs::status(c.path).permissions(), c.want) << c.path;
}

}  // namespace
}  // namespace mx
