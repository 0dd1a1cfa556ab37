#include "host/bridge.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "account/session.h"
#include "base/fs.h"
#include "store/store.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_messenger.h"
#include "tests/support/manual_clock.h"
#include "tests/support/temp_dir.h"

namespace mx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void writeSession(const fs::path& dir, int64_t uid, bool withCookies) {
  Session s;
  s.UID = uid;
  if (withCookies) s.Cookies = CookieTable{{"xs", "x"}, {"c_user", std::to_string(uid)}};
  fs::create_directories(dir);
  std::ofstream(dir / "session.json") << encodeSession(s);
}

std::unique_ptr<Bridge> newBridge(const fs::path& dataDir) {
  BridgeOptions o;
  o.dataDir = dataDir;
  o.key = "k";
  o.startStagger = 50ms;
  return Bridge::NewBridge(std::move(o), Logger(LogLevel::kDisabled));
}

std::vector<std::string> ids(const Bridge& b) {
  std::vector<std::string> out;
  for (auto& a : b.list()) out.push_back(a->ID);
  return out;
}

TEST(Bridge, LoadsOnlyDirectoriesWithValidNamesInByteOrder) {
  test::TempDir tmp;
  auto acc = tmp.path() / "acc";
  // Upper case sorts before '_' and lower case (no pair differing only in case: Windows file
  // systems would make one directory of it).
  for (const char* d : {"b", "C", "_x", "9", "a-b", "admin"}) fs::create_directories(acc / d);
  fs::create_directories(acc / std::string(41, 'a'));
  fs::create_directories(acc / std::string(40, 'z'));
  std::ofstream(acc / "file_ok") << "x";
  auto b = newBridge(tmp.path());
  EXPECT_EQ(ids(*b),
            (std::vector<std::string>{"9", "C", "_x", "admin", "b", std::string(40, 'z')}));
  for (auto& a : b->list()) EXPECT_EQ(a->state(), "paused");
}

// A stop request that came before loading leaves the account table empty; the Bridge still
// works for the shutdown that follows.
TEST(Bridge, LoadingEndsOnceStopIsRequested) {
  test::TempDir tmp;
  for (const char* d : {"a", "b"}) fs::create_directories(tmp.path() / "acc" / d);
  BridgeOptions o;
  o.dataDir = tmp.path();
  o.stop = Context::background();
  o.stop->cancel();
  auto b = Bridge::NewBridge(std::move(o), Logger(LogLevel::kDisabled));
  EXPECT_TRUE(b->list().empty());
  b->StopAll();
}

// Owner-only on POSIX: bridge_files_posix_test.cpp.
TEST(Bridge, CreatesMissingDataDir) {
  test::TempDir tmp;
  auto data = tmp.path() / "nested" / "data";
  auto b = newBridge(data);
  EXPECT_TRUE(fs::is_directory(data / "acc"));
  EXPECT_TRUE(b->list().empty());
}

TEST(Bridge, GetCreatesOnlyWhenAskedAndValid) {
  test::TempDir tmp;
  auto b = newBridge(tmp.path());
  EXPECT_EQ(b->get("nick1", false), nullptr);
  EXPECT_FALSE(fs::exists(tmp.path() / "acc" / "nick1"));
  EXPECT_EQ(b->get("bad-id", true), nullptr);
  EXPECT_FALSE(fs::exists(tmp.path() / "acc" / "bad-id"));
  auto a = b->get("nick1", true);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->state(), "logged_out");
  EXPECT_TRUE(fs::is_directory(tmp.path() / "acc" / "nick1"));
  EXPECT_EQ(b->get("nick1", false), a);
  EXPECT_TRUE(b->purge(a));
  EXPECT_FALSE(b->purge(a)) << "purged already";
  EXPECT_FALSE(fs::exists(tmp.path() / "acc" / "nick1"));
  EXPECT_EQ(b->get("nick1", false), nullptr);
}

// Requests that still hold an account purged meanwhile (a second purge, a logout, a change to
// its chats) leave a newer account of the same id, and its files, alone.
TEST(Bridge, ALatePurgeOrChangeNeverTouchesANewerAccountOfTheSameId) {
  test::TempDir tmp;
  auto b = newBridge(tmp.path());
  auto stale = b->get("nick1", true);
  ASSERT_TRUE(b->purge(stale));
  auto fresh = b->get("nick1", true);
  ASSERT_NE(fresh, stale);
  const fs::path dir = tmp.path() / "acc" / "nick1";
  std::ofstream(dir / "mine") << "the newer account's";

  EXPECT_FALSE(b->purge(stale));
  stale->Logout();
  {
    MutexLock l(stale->store().mu);
    stale->store().thread("5001").Name = "CỦA-NICK-CŨ";
    stale->store().markDirty();
  }
  EXPECT_TRUE(stale->store().Flush());

  EXPECT_EQ(b->get("nick1", false), fresh);
  EXPECT_TRUE(fs::exists(dir / "mine"));
  EXPECT_FALSE(fs::exists(dir / "session.json"));
  EXPECT_FALSE(fs::exists(dir / "store.json"));
  EXPECT_EQ(ids(*b), std::vector<std::string>{"nick1"});
}

TEST(Bridge, FindByUidPrefersFirstCompleteSession) {
  test::TempDir tmp;
  auto acc = tmp.path() / "acc";
  writeSession(acc / "a", 7, false);  // same user, no cookies
  writeSession(acc / "b", 7, true);
  writeSession(acc / "c", 7, true);
  writeSession(acc / "d", 8, true);
  auto b = newBridge(tmp.path());
  ASSERT_NE(b->findByUID(7), nullptr);
  EXPECT_EQ(b->findByUID(7)->ID, "b");
  EXPECT_EQ(b->findByUID(9), nullptr);
}

// Accounts with a session start one stagger apart on the Bridge's clock; the rest show
// "logged_out"; stopping cancels the starts still waiting.
TEST(Bridge, StartAllStaggersAccountsWithSessionsOnly) {
  test::TempDir tmp;
  test::ManualClock clock;
  auto acc = tmp.path() / "acc";
  writeSession(acc / "A", 1, true);
  writeSession(acc / "B", 2, false);
  writeSession(acc / "C", 3, true);
  writeSession(acc / "D", 4, true);
  BridgeOptions o;
  o.dataDir = tmp.path();
  o.clock = &clock;
  o.startStagger = std::chrono::hours(1);
  auto b = Bridge::NewBridge(std::move(o), Logger(LogLevel::kDisabled));
  auto started = [&](const char* id) { return !b->get(id, false)->stopped(); };
  b->StartAll();
  EXPECT_EQ(b->get("B", false)->state(), "logged_out");
  EXPECT_NE(b->get("A", false)->state(), "logged_out");  // paused, or its run began
  EXPECT_TRUE(test::eventually([&] { return started("A"); }));
  // C and D wait for their turn, and A's run (no platform client here) backs off.
  ASSERT_TRUE(clock.awaitWaiters(3));

  clock.advance(std::chrono::hours(1) - 1ms);
  EXPECT_FALSE(started("C"));
  clock.advance(1ms);
  EXPECT_TRUE(test::eventually([&] { return started("C"); }));
  EXPECT_FALSE(started("B"));
  EXPECT_FALSE(started("D"));  // due an hour later still

  b->StopAll();  // cancels D's pending start
  for (auto& a : b->list()) EXPECT_TRUE(a->stopped()) << a->ID;
}

TEST(Bridge, AccountsReachTheClientFactoryTheBridgeWasGiven) {
  test::TempDir tmp;
  auto fake = std::make_shared<test::FakeMessengerFactory>();
  BridgeOptions o;
  o.dataDir = tmp.path();
  o.clients.messenger = fake;
  auto b = Bridge::NewBridge(std::move(o), Logger(LogLevel::kDisabled));
  ASSERT_TRUE(b->get("n1", true));
  AccountHost& host = *b;
  auto client = host.clients().messenger->create(
      makeCookies({{"c_user", "7"}, {"xs", "x"}}, "", false), host.logger());
  EXPECT_EQ(fake->created, 1);
  EXPECT_EQ(client->currentCookies().value().at("c_user"), "7");
}

}  // namespace
}  // namespace mx
