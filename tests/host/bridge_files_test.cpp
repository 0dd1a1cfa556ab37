// The Bridge on a data directory it can't use: the problem is logged once, clearly, and no
// account is run that could never save (a read-only directory: bridge_files_posix_test.cpp).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "account/account.h"
#include "host/bridge.h"
#include "store/store.h"
#include "tests/support/captured_log.h"
#include "tests/support/temp_dir.h"

namespace mx {
namespace {

namespace fs = std::filesystem;

std::unique_ptr<Bridge> bridgeLoggingTo(const fs::path& dataDir, const Logger& log) {
  BridgeOptions o;
  o.dataDir = dataDir;
  o.key = "k";
  return Bridge::NewBridge(std::move(o), log);
}

TEST(BridgeFiles, ADataDirectoryThatCannotBeMadeIsAnErrorAndNoAccountIsCreated) {
  test::TempDir tmp;
  const fs::path data = tmp.path() / "data";
  std::ofstream(data) << "a file where DATA_DIR belongs";
  test::CapturedLog log;
  auto b = bridgeLoggingTo(data, log.logger());
  EXPECT_EQ(log.count({"ERR", (data / "acc").string()}), 1u) << log.text();
  EXPECT_TRUE(b->list().empty());

  EXPECT_EQ(b->get("n1", true), nullptr);
  EXPECT_EQ(log.count({"ERR", (data / "acc" / "n1").string()}), 1u) << log.text();
  EXPECT_TRUE(b->list().empty());
}

TEST(BridgeFiles, AnAccountWhoseDirectoryIsAFileIsNotCreated) {
  test::TempDir tmp;
  fs::create_directories(tmp.path() / "acc");
  std::ofstream(tmp.path() / "acc" / "n1") << "x";
  test::CapturedLog log;
  auto b = bridgeLoggingTo(tmp.path(), log.logger());
  EXPECT_EQ(b->get("n1", true), nullptr);
  EXPECT_EQ(log.count({"ERR", "not a directory"}), 1u) << log.text();
  EXPECT_NE(b->get("n2", true), nullptr);
}

// Accounts are loaded side by side: each gets its own store, whatever the order they finish in.
TEST(BridgeFiles, EveryAccountLoadsItsOwnStore) {
  test::TempDir tmp;
  constexpr int kAccounts = 12;
  for (int i = 0; i < kAccounts; ++i) {
    const std::string id = "n" + std::to_string(i);
    fs::create_directories(tmp.path() / "acc" / id);
    std::ofstream(tmp.path() / "acc" / id / "store.json")
        << R"({"threads":{"10)" << i << R"(":{"tid":"x","name":")" << id
        << R"(","date":1,"msgs":[]}},"contacts":{},"hybrid":{}})";
  }
  test::CapturedLog log;
  auto b = bridgeLoggingTo(tmp.path(), log.logger());
  ASSERT_EQ(b->list().size(), size_t(kAccounts)) << log.text();
  for (int i = 0; i < kAccounts; ++i) {
    auto a = b->get("n" + std::to_string(i), false);
    ASSERT_NE(a, nullptr) << i;
    Store& st = a->store();
    MutexLock l(st.mu);
    ASSERT_EQ(st.Threads.size(), 1u) << i;
    EXPECT_EQ(st.Threads.begin()->first, "10" + std::to_string(i));
    EXPECT_EQ(st.Threads.begin()->second.Name, "n" + std::to_string(i));
  }
}

}  // namespace
}  // namespace mx
