// The account routes over real loopback HTTP with a scripted platform: login with and without
// cookies, what a failed login leaves behind, pause, resume, logout with and without purge, and
// logins racing each other or a logout.
#include "host/account_routes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "account/account.h"
#include "host/bridge.h"
#include "tests/support/eventually.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scripted_messenger.h"
#include "tests/support/served_api.h"

namespace mx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::eventually;
using test::readFile;
using test::ScriptedPlatform;

// The answer to a login that brings no cookies to an account with no saved session.
const char kNoSession[] = "Chưa có phiên đăng nhập, hãy đăng nhập messenger.com";

// A complete set: without datr a login is refused, as the "missing cookie" case below shows. A
// different xs tells two sets apart.
json cookiesOf(const std::string& uid, const std::string& xs = "x1") {
  return {{"c_user", uid}, {"xs", xs}, {"datr", "d"}};
}

// One server, one scripted platform and one manual clock per test. The platform keeps its clients
// in the order they were created, so tests name a client by its index and prove that nothing was
// started by an unchanged count.
class AccountRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClientFactories f;
    f.messenger = platform;
    served = std::make_unique<test::ServedApi>(std::vector<std::string>{}, f, &clock);
    ASSERT_TRUE(served->ok());
  }
  void TearDown() override { served.reset(); }

  // Sends the text as it stands. Without this overload a std::string would turn into a JSON string
  // value, and "{}" would no longer arrive as an empty object.
  std::pair<int, json> post(const std::string& path, const std::string& body) {
    return served->post(path, body);
  }
  std::pair<int, json> post(const std::string& path, const json& body) {
    return served->post(path, body);
  }
  json status(const std::string& id) { return served->get("/status", {{"acc", id}}).second; }
  // Looking never creates the account, so nullptr here means the Bridge doesn't hold the id.
  std::shared_ptr<Account> account(const std::string& id) {
    return served->bridge().get(id, /*create=*/false);
  }
  fs::path dirOf(const std::string& id) { return served->dataDir() / "acc" / id; }

  // A run's client that has connected and is the account's own.
  bool connectedClient(const std::string& id, size_t index) {
    // Polled, since the run connects on its own after the login has answered. Exactly one connect
    // is asked for, so a client that was connected a second time doesn't count.
    return eventually([&] {
      auto a = account(id);
      auto c = platform->client(index);
      return a && c && c->connects() == 1 && a->client() == c;
    });
  }
  // Logs id in as uid through the route; its run is connected on the login's client.
  void loggedIn(const std::string& id, int64_t uid) {
    // Taken before the login, as the client it creates gets the next index: with two clients so
    // far, the new one is number 2. The inbox page must likewise be queued before the request that
    // loads it.
    size_t index = platform->clients().size();
    platform->pushInbox(ScriptedPlatform::page(uid, "Tên " + std::to_string(uid)));
    auto [st, body] = post("/login?acc=" + id, json{{"cookies", cookiesOf(std::to_string(uid))}});
    ASSERT_EQ(st, 200) << body;
    ASSERT_TRUE(connectedClient(id, index));
  }
  // No client but the account's own (if it still exists) has a handler installed.
  bool onlyOwnClientListens(const std::string& id) {
    // A purged account has no client of its own, so own is null and a handler on any client at all
    // fails the check. It is polled because the loser of a race may let go of its client a little
    // later.
    return eventually([&] {
      auto a = account(id);
      auto own = a ? a->client() : nullptr;
      for (const auto& c : platform->clients()) {
        if (c != own && c->hasHandler()) return false;
      }
      return true;
    });
  }

  test::ManualClock clock;
  std::shared_ptr<ScriptedPlatform> platform = std::make_shared<ScriptedPlatform>();
  // Declared last, and reset in TearDown, so the server is gone before the clock and the platform
  // it was given.
  std::unique_ptr<test::ServedApi> served;
};

TEST_F(AccountRoutesTest, CookieLoginAnswersMe) {
  platform->pushInbox(ScriptedPlatform::page(100001, "Chủ"));
  auto [st, body] = post("/login?acc=n1", json{{"cookies", "c_user=100001; xs=x1; datr=d"}});
  EXPECT_EQ(st, 200);
  EXPECT_EQ(
      body,
      json({{"ok", true},
            {"me", {{"id", "100001"}, {"name", "Chủ"}, {"avatar", "https://avatar/100001"}}}}));
  ASSERT_TRUE(connectedClient("n1", 0));
  // The login's load is the only one: the run goes on with the login's client, at index 0, and
  // doesn't load the inbox again.
  EXPECT_EQ(platform->loads().size(), 1u);
  EXPECT_EQ(status("n1")["has_creds"], true);
}

// The cases share the id "fresh", so each also depends on the one before having left neither an
// account nor a directory.
TEST_F(AccountRoutesTest, AFailedLoginOfANewIdLeavesNoTrace) {
  struct Case {
    const char* name;
    json cookies;
    std::vector<Error> answers;
    std::string error;
  };
  const Case cases[] = {
      {"missing cookie",
       json{{"c_user", "100001"}, {"xs", "x"}},
       {},
       "Cookie thiếu datr. Hãy lấy lại cookie khi đang đăng nhập Facebook/Messenger"},
      {"platform refuses",
       cookiesOf("100001"),
       {Error("dial tcp: refused", ErrKind::kNetwork),
        Error("dial tcp: refused", ErrKind::kNetwork)},
       "Không kết nối được Messenger: dial tcp: refused"},
      {"checkpoint",
       cookiesOf("100001"),
       {Error("cp", ErrKind::kCheckpoint, 0, "https://m.example/cp")},
       "Facebook yêu cầu xác minh tài khoản. Mở messenger.com để xác minh rồi đăng nhập lại"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The answers wait in one script for all cases. The refused login has to use up both of its
    // network errors: one left over would reach the checkpoint case and give it the wrong error
    // text.
    for (const auto& e : c.answers) platform->pushInbox(e);
    auto [st, body] = post("/login?acc=fresh", json{{"cookies", c.cookies}});
    EXPECT_EQ(st, 400);
    EXPECT_EQ(body, json({{"error", c.error}}));
    EXPECT_EQ(account("fresh"), nullptr);
    EXPECT_FALSE(fs::exists(dirOf("fresh")));
  }
}

// The refused cookies name another user, 100002, so anything the attempt wrote or swapped would
// show in the session file, the client or the status.
TEST_F(AccountRoutesTest, AFailedLoginOfAnAccountWithASessionChangesNothing) {
  loggedIn("n1", 100001);
  auto live = platform->client(0);
  // Kept as raw bytes, so even a rewrite of the file with other formatting counts as a change.
  const std::string sessionBytes = readFile(dirOf("n1") / "session.json");
  platform->pushInbox(Error("unexpected HTTP status 401", ErrKind::kHttpStatus, 401));
  platform->pushInbox(Error("unexpected HTTP status 401", ErrKind::kHttpStatus, 401));

  auto [st, body] = post("/login?acc=n1", json{{"cookies", cookiesOf("100002", "other")}});
  EXPECT_EQ(st, 400);
  EXPECT_EQ(body["error"],
            "Cookie không đúng hoặc đã hết hạn. Hãy lấy cookie mới khi đang đăng nhập Facebook "
            "hoặc Messenger");
  ASSERT_NE(account("n1"), nullptr);
  EXPECT_EQ(readFile(dirOf("n1") / "session.json"), sessionBytes);
  EXPECT_EQ(account("n1")->client(), live);
  // The running client still listens, so the attempt didn't stop the run on its way to failing.
  EXPECT_TRUE(live->hasHandler());
  EXPECT_EQ(status("n1")["me"]["id"], "100001");
}

TEST_F(AccountRoutesTest, LoginWithoutCookies) {
  loggedIn("held", 100001);
  // Paused first, so the first "held" case has a stopped account to start.
  ASSERT_EQ(post("/pause?acc=held", json::object()).first, 200);
  // Valid JSON with more than 2 MiB of padding and the cookies of user 100009. Had the route used
  // them, the session checked below would name 100009 instead of 100001; the expected answers are
  // those of a body without cookies.
  const std::string oversized =
      json{{"cookies", cookiesOf("100009", "big")}, {"pad", std::string(2u << 20, 'x')}}.dump();
  struct Case {
    const char* name;
    std::string id;
    std::string body;
    int status;
    json answer;
  };
  const Case cases[] = {
      {"new id", "new1", "{}", 400, {{"error", kNoSession}}},
      {"new id, empty cookie text", "new2", R"({"cookies":""})", 400, {{"error", kNoSession}}},
      {"new id, oversized body", "new3", oversized, 400, {{"error", kNoSession}}},
      {"saved session", "held", "{}", 200, {{"ok", true}}},
      {"saved session, oversized body", "held", oversized, 200, {{"ok", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both branches need the count from before the request: a refused login must leave it as it
    // was, and a start must bring up a new client at exactly this index. The second "held" case
    // finds the account already running from the first and still has to get a new client.
    size_t clients = platform->clients().size();
    auto [st, body] = post("/login?acc=" + c.id, c.body);
    EXPECT_EQ(st, c.status);
    EXPECT_EQ(body, c.answer);
    if (c.status == 400) {
      // The account stays, logged out, with its directory; no login was tried.
      ASSERT_NE(account(c.id), nullptr);
      EXPECT_EQ(status(c.id)["state"], "logged_out");
      EXPECT_TRUE(fs::is_directory(dirOf(c.id)));
      EXPECT_EQ(platform->clients().size(), clients);
    } else {
      // A run starts from the saved session, not a login with the body's cookies.
      EXPECT_TRUE(connectedClient(c.id, clients));
      EXPECT_EQ(account(c.id)->session().Cookies->at("c_user"), "100001");
    }
  }
}

TEST_F(AccountRoutesTest, PauseAndResume) {
  loggedIn("n1", 100001);
  auto first = platform->client(0);
  EXPECT_EQ(post("/pause?acc=n1", json::object()), std::make_pair(200, json({{"ok", true}})));
  EXPECT_EQ(status("n1")["state"], "paused");
  // Checked without polling: by the time the pause answers, its client must have been disconnected
  // and have lost its handler.
  EXPECT_FALSE(first->hasHandler());
  EXPECT_EQ(first->disconnects(), 1);

  EXPECT_EQ(post("/resume?acc=n1", json::object()),
            std::make_pair(200, json({{"ok", true}, {"has_creds", true}})));
  ASSERT_TRUE(connectedClient("n1", 1)) << "a paused account starts again";
  // The second resume finds the account running. It gives the same answer but must not add a third
  // client.
  EXPECT_EQ(post("/resume?acc=n1", json::object()),
            std::make_pair(200, json({{"ok", true}, {"has_creds", true}})));
  EXPECT_EQ(platform->clients().size(), 2u) << "a running account was started again";

  // The answer is ignored: it is the 400 for a missing session, but the account it creates stays.
  // Resuming it is then ok with has_creds false, and no run starts.
  post("/login?acc=bare", json::object());  // exists, never logged in
  EXPECT_EQ(post("/resume?acc=bare", json::object()),
            std::make_pair(200, json({{"ok", true}, {"has_creds", false}})));
  EXPECT_EQ(platform->clients().size(), 2u);
  EXPECT_EQ(status("bare")["state"], "logged_out");
}

// A start answered ok shows the run at once, not the stopped state it left, even before the
// run's first attempt got a thread.
TEST_F(AccountRoutesTest, AStartShowsItsRunWhenItAnswers) {
  struct Case {
    const char* name;
    const char* stop;  // the route that stops the account first
    const char* start;
    bool cookies;
  };
  const Case cases[] = {
      {"login after a logout", "/logout", "/login", true},
      {"login after a pause", "/pause", "/login", true},
      {"login without cookies after a pause", "/pause", "/login", false},
      {"resume after a pause", "/pause", "/resume", false},
  };
  loggedIn("n1", 100001);
  // The window between the answer and the run's first attempt is short, so the four cases are
  // repeated ten times, 40 starts in all. Each case leaves the account running, which gives the
  // next one something to stop.
  for (int round = 0; round < 10; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_EQ(post(std::string(c.stop) + "?acc=n1", json::object()).first, 200);
      // After a logout the session holds no cookies, so that case has to send them. A pause keeps
      // the session, which is why a start without cookies works there.
      json body = c.cookies ? json{{"cookies", cookiesOf("100001")}} : json::object();
      ASSERT_EQ(post(std::string(c.start) + "?acc=n1", body).first, 200);
      // Read once into a variable, as the run may move from connecting to connected between two
      // requests. Either state is right, depending on how far its thread has got.
      std::string st = status("n1")["state"];
      EXPECT_TRUE(st == "connecting" || st == "connected") << st;
    }
  }
}

TEST_F(AccountRoutesTest, ResumeLeavesAnExpiredRunAlone) {
  // Only the connect fails. The inbox still loads, so the login answers 200 and the expired token
  // shows up later, in the run, as need_login.
  platform->pushConnect(Error("token", ErrKind::kTokenInvalid));
  platform->pushInbox(ScriptedPlatform::page(100001));
  ASSERT_EQ(post("/login?acc=n1", json{{"cookies", cookiesOf("100001")}}).first, 200);
  ASSERT_TRUE(eventually([&] { return status("n1")["need_login"] == true; }));

  EXPECT_EQ(post("/resume?acc=n1", json::object()),
            std::make_pair(200, json({{"ok", true}, {"has_creds", true}})));
  // has_creds is true, as the cookies are still saved, yet no second client appears: resuming
  // would only try the expired session again.
  EXPECT_EQ(platform->clients().size(), 1u);
  EXPECT_EQ(status("n1")["error"], "Phiên Messenger đã hết hạn, hãy đăng nhập lại");

  // A login without cookies does start it again.
  EXPECT_EQ(post("/login?acc=n1", json::object()).first, 200);
  // Polled, because the new client may come only after the answer.
  EXPECT_TRUE(eventually([&] { return platform->clients().size() == 2; }));
}

// Only a JSON true under "purge" or "clear" removes the account. The text "true" and the number 1
// count as no flag, so a loosely typed request can't delete an account's files.
TEST_F(AccountRoutesTest, Logout) {
  struct Case {
    const char* name;
    json body;
    bool purged;
  };
  const Case cases[] = {
      {"no flag", json::object(), false},
      {"purge as text", json{{"purge", "true"}}, false},
      {"clear as a number", json{{"clear", 1}}, false},
      {"purge false", json{{"purge", false}}, false},
      {"purge", json{{"purge", true}}, true},
      {"clear", json{{"clear", true}}, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // n is raised here, before it is used for the user id: the first case is account "n0" with
    // user 100002. The checks of the saved session use the same raised n.
    const std::string id = "n" + std::to_string(n++);
    loggedIn(id, 100001 + n);
    auto live = account(id)->client();
    EXPECT_EQ(post("/logout?acc=" + id, c.body), std::make_pair(200, json({{"ok", true}})));
    // The last client created is the one this case's login made. It must have lost its handler by
    // the time the logout answers, so there is no polling.
    EXPECT_FALSE(platform->clients().back()->hasHandler());
    if (c.purged) {
      EXPECT_EQ(account(id), nullptr);
      EXPECT_FALSE(fs::exists(dirOf(id)));
      // The account is gone, and the checks below would go through a null pointer.
      continue;
    }
    ASSERT_NE(account(id), nullptr);
    EXPECT_TRUE(account(id)->stopped());
    auto st = status(id);
    EXPECT_EQ(st["state"], "logged_out");
    EXPECT_EQ(st["has_creds"], false);
    EXPECT_TRUE(fs::is_directory(dirOf(id)));
    json saved = json::parse(readFile(dirOf(id) / "session.json"), nullptr, false);
    // contains() has to come first: operator[] on a JSON object that isn't const adds a missing
    // key as null, so the null check alone would pass for a file without "cookies". A plain logout
    // clears the cookies but keeps the user id and name.
    EXPECT_TRUE(saved.contains("cookies") && saved["cookies"].is_null()) << saved;
    EXPECT_EQ(saved["uid"], 100001 + n) << saved;
    EXPECT_EQ(saved["name"], "Tên " + std::to_string(100001 + n)) << saved;
  }
}

// A failing login that created the account races a succeeding one: the winner's answer and
// what remains agree.
TEST_F(AccountRoutesTest, AFailedFirstLoginRacingASuccessfulOne) {
  for (int round = 0; round < 40; ++round) {
    // A new id for each round, so both logins start from an account that doesn't exist yet and
    // either may be the one to create it.
    const std::string id = "r" + std::to_string(round);
    SCOPED_TRACE(id);
    std::pair<int, json> failed, succeeded;
    std::thread bad([&] {
      // These cookies lack datr, so this login fails however the two are interleaved.
      failed = post("/login?acc=" + id, json{{"cookies", {{"c_user", "100001"}, {"xs", "x"}}}});
    });
    succeeded = post("/login?acc=" + id, json{{"cookies", cookiesOf("100001")}});
    // Joined before anything is checked: failed is written by that thread, and an ASSERT that
    // returned with the thread still joinable would end the process through std::terminate.
    bad.join();
    EXPECT_EQ(failed.first, 400);
    auto a = account(id);
    // Both endings are allowed, but not a mix. Either the login answered 200 and the account is
    // there, running with its session file, or it answered 400 and neither the account nor its
    // directory is left.
    if (succeeded.first == 200) {
      ASSERT_NE(a, nullptr) << "the login succeeded but the account is gone";
      EXPECT_TRUE(a->HasSession());
      EXPECT_TRUE(fs::exists(dirOf(id) / "session.json"));
      EXPECT_FALSE(a->stopped());
    } else {
      EXPECT_EQ(succeeded.first, 400) << succeeded.second;
      EXPECT_EQ(a, nullptr);
      EXPECT_FALSE(fs::exists(dirOf(id)));
    }
    // The test's own reference is dropped first, so it can't keep an account alive that the Bridge
    // has already let go.
    a.reset();
    EXPECT_TRUE(onlyOwnClientListens(id));
    // Stops this round's run, so the 40 rounds don't leave 40 accounts running at once.
    if (succeeded.first == 200) served->bridge().get(id, false)->Logout();
  }
}

TEST_F(AccountRoutesTest, LoginRacingAPurge) {
  for (int round = 0; round < 40; ++round) {
    const std::string id = "p" + std::to_string(round);
    SCOPED_TRACE(id);
    // The account must be logged in and connected before the race, so that the purge has a live
    // run and files to remove.
    loggedIn(id, 200000 + round);
    std::pair<int, json> login, logout;
    std::thread purge([&] { logout = post("/logout?acc=" + id, json{{"purge", true}}); });
    login = post("/login?acc=" + id, json{{"cookies", cookiesOf(std::to_string(200000 + round))}});
    purge.join();
    // The purge answers 200 in either order. The login's status is checked only if the account
    // remains, since a login may also have succeeded just before the purge removed its result.
    EXPECT_EQ(logout.first, 200);
    // Logout last: the account is gone with its files. Login last (on a new entry made after the
    // purge): the account is there, logged in and running.
    auto a = account(id);
    if (a) {
      EXPECT_EQ(login.first, 200) << login.second;
      EXPECT_TRUE(a->HasSession());
      EXPECT_FALSE(a->stopped());
      EXPECT_TRUE(fs::exists(dirOf(id) / "session.json"));
      a->Logout();
    } else {
      EXPECT_FALSE(fs::exists(dirOf(id))) << login.second;
    }
    a.reset();
    EXPECT_TRUE(onlyOwnClientListens(id));
  }
}

// A platform whose inbox belongs to the user the cookies name (c_user).
class CookieUserClient final : public test::FakeMessengerClient {
 public:
  using FakeMessengerClient::FakeMessengerClient;
  // The page follows from the client's own cookies, not from a shared script: two racing logins
  // could otherwise take each other's page, and a wrong user in an answer would prove nothing. The
  // cookies must hold a numeric c_user, as at() and stoll throw otherwise.
  Result<InboxPage> loadInbox(const ContextPtr&) override {
    return ScriptedPlatform::page(std::stoll(cookies.values.at("c_user")));
  }
};
class CookieUserPlatform final : public MessengerClientFactory {
 public:
  std::shared_ptr<MessengerClient> create(CookieSet cookies, const Logger&) override {
    return std::make_shared<CookieUserClient>(std::move(cookies));
  }
};

// Logins of two users into one account racing each other: each answers the user it logged in,
// whichever of them the account holds afterwards.
TEST(AccountRoutesRace, EachLoginAnswersItsOwnUser) {
  test::ManualClock clock;
  ClientFactories f;
  f.messenger = std::make_shared<CookieUserPlatform>();
  // Declared after the clock, so it is destroyed before the clock it points to.
  test::ServedApi served({}, f, &clock);
  ASSERT_TRUE(served.ok());
  // All rounds use the one account "a", so from the second round on the logins also replace an
  // existing session instead of creating the account.
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    std::pair<int, json> first, second;
    std::thread other([&] {
      first = served.post("/login?acc=a", json{{"cookies", cookiesOf("100001")}});
    });
    second = served.post("/login?acc=a", json{{"cookies", cookiesOf("100002")}});
    other.join();
    ASSERT_EQ(first.first, 200) << first.second;
    ASSERT_EQ(second.first, 200) << second.second;
    // Each answer is checked against the cookies its own request sent. Reading the user back from
    // the shared account would sometimes give 100002 for both.
    EXPECT_EQ(first.second["me"]["id"], "100001");
    EXPECT_EQ(second.second["me"]["id"], "100002");
    // The name page() gives when it is passed only a user id, as loadInbox above does.
    EXPECT_EQ(second.second["me"]["name"], "Người Dùng");
    EXPECT_EQ(second.second["me"]["avatar"], "https://avatar/100002");
  }
}

}  // namespace
}  // namespace mx
