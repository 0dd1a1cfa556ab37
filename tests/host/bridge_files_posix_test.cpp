// The Bridge's data directory and POSIX modes: it is made owner-only, and a read-only one is
// reported.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "host/bridge.h"
#include "tests/support/captured_log.h"
#include "tests/support/temp_dir.h"

namespace mx {
namespace {

namespace fs = std::filesystem;

TEST(BridgeFilesPosix, CreatesMissingDataDirOwnerOnly) {
  test::TempDir tmp;
  auto data = tmp.path() / "nested" / "data";
  BridgeOptions o;
  o.dataDir = data;
  o.key = "k";
  auto b = Bridge::NewBridge(std::move(o), Logger(LogLevel::kDisabled));
  // Equality over all the mode bits means exactly 0700: any group or other bit would fail the test
  // too.
  EXPECT_EQ(fs::status(data / "acc").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(BridgeFiles, AReadOnlyDataDirectoryStartsWithOneWarning) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes to read-only directories";
  test::TempDir tmp;
  // The account has to exist before the mode changes, since nothing can be added to "acc"
  // afterwards.
  fs::create_directories(tmp.path() / "acc" / "n1");
  // Read and execute still let the directory be listed and entered, so "n1" is found, but no entry
  // can be created in it.
  fs::permissions(tmp.path() / "acc", fs::perms::owner_read | fs::perms::owner_exec);
  test::CapturedLog log;
  {
    BridgeOptions o;
    o.dataDir = tmp.path();
    o.key = "k";
    auto b = Bridge::NewBridge(std::move(o), log.logger());
    EXPECT_EQ(b->list().size(), 1u);  // accounts still load
  }
  // Removing "n1" needs write permission on its parent, so the mode is restored before the
  // temporary directory goes away.
  fs::permissions(tmp.path() / "acc", fs::perms::owner_all);
  EXPECT_EQ(log.count({"WRN", (tmp.path() / "acc").string()}), 1u) << log.text();
}

}  // namespace
}  // namespace mx
