// What only Windows file systems have: device names that open a device, not a file.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/fs.h"

namespace mx {
namespace {

TEST(ReadDataFileWin, TheNulDeviceIsNotARegularFile) {
  std::string bytes = "stale";
  FileRead r = readDataFile(std::filesystem::path(L"\\\\.\\NUL"), bytes, 64);
  EXPECT_FALSE(r.missing);
  EXPECT_EQ(r.failure, "not a regular file");
  EXPECT_TRUE(bytes.empty());
}

}  // namespace
}  // namespace mx
