#include "account/account.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json.h"
#include "store/store.h"
#include "tests/support/fake_account_host.h"
#include "tests/support/temp_dir.h"

namespace mx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using test::FakeAccountHost;

TEST(Account, CreationMakesDirectoryAndLoadsSession) {
  test::TempDir tmp;
  FakeAccountHost host(tmp.path());
  auto dir = tmp.path() / "acc" / "n1";
  fs::create_directories(dir);
  Session s;
  s.UID = 100042;
  s.Name = "Lan";
  s.Cookies = CookieTable{{"xs", "1"}, {"c_user", "100042"}};
  // The temporary stream is closed at the end of the statement, so the whole session is on disk
  // before newAccount reads it.
  std::ofstream(dir / "session.json") << encodeSession(s);

  auto a = Account::newAccount(host, "n1");
  EXPECT_EQ(a->state(), "paused");
  EXPECT_TRUE(a->HasSession());
  EXPECT_EQ(a->Status()["me"], json({{"id", "100042"}, {"name", "Lan"}, {"avatar", ""}}));

  auto fresh = Account::newAccount(host, "new_one");
  EXPECT_TRUE(fs::is_directory(tmp.path() / "acc" / "new_one"));
  EXPECT_FALSE(fresh->HasSession());
  EXPECT_EQ(fresh->Status()["me"]["id"], "");
  EXPECT_TRUE(host.events.empty());
}

// Four calls give three events, because the second differs from the first only in its address. The
// third and fourth post although the host sees the same "error" for checkpoint and expired, since
// the state or the text behind it changed.
TEST(Account, SetStatePostsOnlyRealChanges) {
  test::TempDir tmp;
  FakeAccountHost host(tmp.path());
  auto a = Account::newAccount(host, "n1");
  a->setState(state::kCheckpoint, "Facebook yêu cầu xác minh", "https://x/checkpoint");
  a->setState(state::kCheckpoint, "Facebook yêu cầu xác minh", "https://y/other");  // address only
  a->setState(state::kExpired, "Facebook yêu cầu xác minh", "");  // shown the same, still a change
  a->setState(state::kExpired, "khác", "");
  ASSERT_EQ(host.events.size(), 3u);
  for (const auto& ev : host.events) {
    EXPECT_EQ(ev, json({{"type", "messenger_status"}, {"acc", "n1"}, {"state", "error"}}));
  }
  a->setState(state::kCheckpoint, "m", "https://x/cp");
  auto st = a->Status();
  EXPECT_EQ(st["state"], "error");
  EXPECT_EQ(st["need_login"], true);
  EXPECT_EQ(st["error"], "m");
  EXPECT_EQ(st["open_url"], "https://x/cp");
  a->setState(state::kConnected, "", "");
  EXPECT_EQ(a->Status()["error"], nullptr);
  EXPECT_EQ(a->Status()["need_login"], false);
}

TEST(Account, StatusTextIsTheStatusRecordAsJson) {
  test::TempDir tmp;
  FakeAccountHost host(tmp.path());
  auto dir = tmp.path() / "acc" / "n1";
  fs::create_directories(dir);
  Session s;
  s.UID = 100042;
  s.Name = "<b>Lan & \"Hoa\"</b>\x01\xff";  // escapes, a control byte, invalid UTF-8
  s.Avatar = "https://x/a.jpg?s=1&t=2";
  s.Cookies = CookieTable{{"xs", "1"}, {"c_user", "100042"}};
  std::ofstream(dir / "session.json") << encodeSession(s);
  auto withSession = Account::newAccount(host, "n1");
  auto fresh = Account::newAccount(host, "n2");

  // The steps build on each other: each runs on the state the one before left, and both accounts
  // are compared after each. The first does nothing, so that the states from creation are compared
  // too.
  const std::function<void()> steps[] = {
      [] {},
      [&] { withSession->setState(state::kCheckpoint, "xác minh <ngay>", "https://x/cp?a&b"); },
      [&] { withSession->setState(state::kExpired, "hết hạn", ""); },
      [&] { withSession->setState(state::kConnected, "", ""); },
      [&] { fresh->setState(state::kLoggedOut, "", ""); },
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    steps[i]();
    for (const auto& a : {withSession, fresh}) {
      EXPECT_EQ(a->StatusText(), dumpJSON(a->Status())) << i << " " << a->ID;
    }
  }
}

TEST(Account, StartWithoutSessionGoesLoggedOut) {
  test::TempDir tmp;
  FakeAccountHost host(tmp.path(), /*instagram=*/true);
  auto a = Account::newAccount(host, "ig1");
  a->Start();
  EXPECT_TRUE(a->stopped());
  ASSERT_EQ(host.events.size(), 1u);
  EXPECT_EQ(host.events[0],
            json({{"type", "instagram_status"}, {"acc", "ig1"}, {"state", "logged_out"}}));
}

TEST(Account, StopSavesTheStoreAndKeepsTheState) {
  test::TempDir tmp;
  FakeAccountHost host(tmp.path());
  auto a = Account::newAccount(host, "n1");
  {
    Store& st = a->store();
    MutexLock l(st.mu);
    st.thread("123").Name = "Nhóm bạn";
    st.markDirty();
  }
  // Set to something other than the "paused" of a new account, so that the check after Stop tells
  // a kept state from a reset one.
  a->setState(state::kConnected, "", "");
  a->Stop();
  EXPECT_EQ(a->state(), "connected");
  auto saved = readFile(tmp.path() / "acc" / "n1" / "store.json");
  ASSERT_TRUE(saved.has_value());
  EXPECT_NE(saved->find("Nhóm bạn"), std::string::npos);
}

// The file's owner-only mode: account_posix_test.cpp.
TEST(Account, SaveSessionWritesTheFile) {
  test::TempDir tmp;
  FakeAccountHost host(tmp.path());
  auto a = Account::newAccount(host, "n1");
  // No session was loaded, so the file gets the defaults, with null for the missing cookies. The
  // text is compared whole, which also pins the order of the fields.
  a->saveSession();
  auto file = tmp.path() / "acc" / "n1" / "session.json";
  EXPECT_EQ(readFile(file).value(),
            R"({"cookies":null,"uid":0,"name":"","avatar":"","wa_device_id":0})");
}

// A request may still hold an account a purge has retired and deleted: whatever it asks of it
// afterwards, the account posts nothing for its id (the host was told it is gone) and its
// directory stays deleted.
TEST(Account, APurgedAccountPostsNothing) {
  struct Case {
    const char* name;
    std::function<void(Account&)> op;
  };
  const Case cases[] = {
      {"pause", [](Account& a) { a.Pause(); }},         {"start", [](Account& a) { a.Start(); }},
      {"resume", [](Account& a) { (void)a.Resume(); }}, {"logout", [](Account& a) { a.Logout(); }},
      {"stop", [](Account& a) { a.Stop(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    FakeAccountHost host(tmp.path());
    auto a = Account::newAccount(host, "n1");
    a->setStateQuietly(state::kConnected);
    ASSERT_TRUE(a->retire(/*unlessLoggedIn=*/false));
    a->removeFiles();
    c.op(*a);
    EXPECT_TRUE(host.events.empty()) << host.events.front();
    EXPECT_FALSE(fs::exists(tmp.path() / "acc" / "n1"));
  }
}

}  // namespace
}  // namespace mx
