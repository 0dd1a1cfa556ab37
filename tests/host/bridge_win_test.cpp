// Account ids on Windows, whose file names ignore case and reserve device names.
#include <gtest/gtest.h>

#include "host/bridge.h"
#include "tests/support/temp_dir.h"

namespace mx {
namespace {

TEST(BridgeWin, DeviceNamesAreNoAccountIds) {
  for (const char* id : {"CON", "nul", "Aux", "PRN", "COM1", "lpt9"}) {
    EXPECT_FALSE(validAccountId(id)) << id;
  }
  for (const char* id : {"CONSOLE", "COM", "COM10", "nul_1"}) EXPECT_TRUE(validAccountId(id)) << id;
}

TEST(BridgeWin, AnIdDifferingOnlyInCaseWouldShareADirectoryAndIsRefused) {
  test::TempDir tmp;
  BridgeOptions o;
  o.dataDir = tmp.path();
  o.key = "k";
  auto b = Bridge::NewBridge(std::move(o), Logger(LogLevel::kDisabled));
  auto first = b->get("Nick", true);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(b->idClashes("nick"));
  EXPECT_EQ(b->get("nick", true), nullptr);
  EXPECT_FALSE(b->idClashes("Nick"));  // the account itself
  EXPECT_EQ(b->get("Nick", true), first);
  EXPECT_FALSE(b->idClashes("Nick2"));
}

}  // namespace
}  // namespace mx
