// What only Windows file systems have: device names that open a device, not a file.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/fs.h"

namespace mx {
namespace {

TEST(ReadDataFileWin, TheNulDeviceIsNotARegularFile) {
  std::string bytes = "stale";
  FileRead r = readDataFile(std::filesystem::path(L"\\\\.\\NUL"), bytes, 64);
  // Refused, whatever the words (Wine: "Bad device type"), and nothing read.
  EXPECT_FALSE(r.missing);
  EXPECT_FALSE(r.failure.empty());
  EXPECT_TRUE(bytes.empty());
}

}  // namespace
}  // namespace mx
