// Login against a scripted platform: the cookie checks, the web variants tried in order, the
// failure messages, a failure that changes nothing, the hand-over on success, and logins racing
// each other, a logout or a pause.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "account/account.h"
#include "store/store.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_account_host.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scripted_messenger.h"
#include "tests/support/temp_dir.h"

namespace mx {
namespace {

using nlohmann::json;
using test::eventually;
using test::readFile;
using test::ScriptedPlatform;

// Plays logins against a scripted platform: a test queues inbox answers, calls Login, then
// compares the session in memory, session.json, the store and the clients made. Login checks the
// cookies, looks for another holder of the user, loads the inbox from one or two sites, checks the
// holder again and hands its client to a new run; the tests stop it at each of these points. Runs
// and logins take answers from the same queue, so the order of queuing matters. Where threads must
// meet in a fixed order, gated clients hold a call until the test lets it go on.
const char kCookieMsg[] =
    "Cookie không đúng hoặc đã hết hạn. Hãy lấy cookie mới khi đang đăng nhập Facebook hoặc "
    "Messenger";
const char kCheckpointMsg[] =
    "Facebook yêu cầu xác minh tài khoản. Mở messenger.com để xác minh rồi đăng nhập lại";
const char kDuplicateMsg[] = "Nick Messenger này đã được thêm vào Tolvane rồi";

// The uid is text so that rows can pass malformed ids such as "100001abc". The xs value marks
// which login the cookies came from when two logins share a user.
CookieTable cookiesOf(const std::string& uid, const std::string& xs = "x1") {
  return {{"c_user", uid}, {"xs", xs}, {"datr", "d"}};
}

// The text matters: the login message for a network failure ends with it, as in "Không kết nối
// được Messenger: second".
Error netErr(std::string text = "dial tcp: connection refused") {
  return Error(std::move(text), ErrKind::kNetwork);
}

// An account whose session.json holds s when it is created.
std::shared_ptr<Account> accountWith(AccountHost& host, const std::string& id, const Session& s) {
  auto dir = host.accountDir(id);
  std::filesystem::create_directories(dir);
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // newAccount reads it.
  std::ofstream(dir / "session.json") << encodeSession(s);
  return Account::newAccount(host, id);
}

// The name and the device id 7 are markers: after a later login they tell whether the old
// session's values were kept or replaced.
Session sessionOf(int64_t uid, CookieTable cookies) {
  Session s;
  s.UID = uid;
  s.Name = "Chủ Cũ";
  s.Cookies = std::move(cookies);
  s.WADeviceID = 7;
  return s;
}

// The key is also the chat's id in the store, so oneThread(5001) shows up as "5001" in
// threadIds().
SyncTable oneThread(int64_t key) {
  ThreadRow t;
  t.threadKey = key;
  t.threadType = 1;
  t.threadName = "Bạn " + std::to_string(key);
  t.lastActivityMs = 1'700'000'000'000;
  t.folderName = "inbox";
  t.readWatermarkMs = t.lastActivityMs;
  SyncTable table;
  table.threadUpserts.push_back(t);
  return table;
}

class LoginTest : public ::testing::Test {
 protected:
  LoginTest() {
    host.useClock(clock);
    host.useMessenger(platform);
    acc = Account::newAccount(host, "n1");
  }
  // Ends the account, and with it any run, while the host, clock and platform it uses still exist.
  ~LoginTest() override { acc.reset(); }

  // Runs on the fake clock, so a deadline derived from it can be compared exactly with
  // clock.steadyNow().
  ContextPtr ctx() { return Context::background(clock); }
  // Replaces the account by one loaded from a session.json holding s.
  void useSession(const Session& s) {
    // Dropped before the new one is made; a plain assignment would have two accounts on the
    // directory "n1" for a moment.
    acc.reset();
    acc = accountWith(host, "n1", s);
  }
  // Starts the account and waits until its run's client has connected.
  std::shared_ptr<test::ScriptedClient> startConnected() {
    // The next client made will have this index, so it must be read before Start, and nothing else
    // may make clients meanwhile.
    size_t before = platform->clients().size();
    acc->Start();
    EXPECT_TRUE(eventually([&] {
      auto c = platform->client(before);
      return c && c->connects() == 1 && acc->client() == c;
    }));
    return platform->client(before);
  }
  std::vector<std::string> threadIds() {
    MutexLock l(acc->store().mu);
    std::vector<std::string> ids;
    for (const auto& [id, t] : acc->store().Threads) ids.push_back(id);
    // Sorted, so a test can compare with a written-out list whatever order the store keeps.
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  // Reads the file back as an account would on its next creation, so it shows what a restart would
  // find.
  Session sessionOnDisk() { return decodeSession(readFile(acc->dir / "session.json")); }

  test::TempDir tmp;
  // Members are destroyed in reverse order: the host refers to this clock and to the directory
  // above, so both have to be declared before it.
  test::ManualClock clock;
  test::FakeAccountHost host{tmp.path()};
  std::shared_ptr<ScriptedPlatform> platform = std::make_shared<ScriptedPlatform>();
  std::shared_ptr<Account> acc;
};

TEST_F(LoginTest, MissingCookiesAreNamedInCheckOrder) {
  const std::string messengerTail = ". Hãy lấy lại cookie khi đang đăng nhập Facebook/Messenger";
  const std::string instagramTail = ". Hãy lấy lại cookie khi đang đăng nhập instagram.com";
  struct Case {
    const char* name;
    bool instagram;
    CookieTable cookies;
    std::string msg;
  };
  // The order of the names comes from the check, not from the table: xs, c_user, datr for
  // Messenger and sessionid, csrftoken, ds_user_id for Instagram. The row with a NUL gives the
  // string's length explicitly, since a plain literal would end before the NUL and leave the valid
  // value "d".
  const Case cases[] = {
      {"no datr", false, {{"c_user", "1"}, {"xs", "x"}}, "Cookie thiếu datr" + messengerTail},
      {"xs and datr, xs first", false, {{"c_user", "1"}}, "Cookie thiếu xs, datr" + messengerTail},
      {"empty values count as missing",
       false,
       {{"c_user", ""}, {"xs", ""}, {"datr", "d"}},
       "Cookie thiếu xs, c_user" + messengerTail},
      {"Instagram cookies in Messenger mode",
       false,
       {{"sessionid", "s"}, {"csrftoken", "t"}, {"ds_user_id", "1"}},
       "Cookie thiếu xs, c_user, datr" + messengerTail},
      {"Instagram: only csrftoken",
       true,
       {{"csrftoken", "t"}},
       "Cookie thiếu sessionid, ds_user_id" + instagramTail},
      {"Instagram: Messenger cookies", true, cookiesOf("1"),
       "Cookie thiếu sessionid, csrftoken, ds_user_id" + instagramTail},
      // A control character could start a header of its own: such a cookie counts as missing.
      {"control characters count as missing",
       false,
       {{"c_user", "1\x7f"}, {"xs", "x\r\nX-Evil: 1"}, {"datr", "d"}},
       "Cookie thiếu xs, c_user" + messengerTail},
      {"a lone LF, a tab, a NUL",
       false,
       {{"c_user", "1"}, {"xs", "x\n"}, {"datr", std::string("d\0", 2)}},
       "Cookie thiếu xs, datr" + messengerTail},
      {"Instagram: control characters",
       true,
       {{"sessionid", "s\t"}, {"csrftoken", "t"}, {"ds_user_id", "1"}},
       "Cookie thiếu sessionid" + instagramTail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The mode is fixed when a host is made, so each row needs its own. They can share the
    // directory because a refused login writes nothing there, which the last check confirms.
    test::FakeAccountHost h(tmp.path(), c.instagram);
    h.useMessenger(platform);
    auto a = Account::newAccount(h, "m1");
    auto got = a->Login(ctx(), c.cookies);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.msg);
    EXPECT_TRUE(platform->clients().empty()) << "a client was made for incomplete cookies";
    EXPECT_FALSE(a->HasSession());
    EXPECT_FALSE(std::filesystem::exists(a->dir / "session.json"));
  }
}

// Cookies the Cookie header can't carry are left out of the session, in memory and on disk.
TEST_F(LoginTest, CookiesWithControlCharactersAreNotKept) {
  // The three required cookies are fine, so the login goes through; only the extra entries are
  // dropped, whether the bad character is in the name or in the value.
  CookieTable pasted = cookiesOf("100001");
  pasted["extra"] = "a\r\nX-Evil: 1";
  pasted["bad\nname"] = "v";
  pasted["tabbed"] = "a\tb";
  pasted["kept"] = "plain value";
  platform->pushInbox(ScriptedPlatform::page(100001, "Lan", oneThread(5001)));
  auto got = acc->Login(ctx(), pasted);
  ASSERT_TRUE(got) << got.error().text();
  CookieTable want = cookiesOf("100001");
  want["kept"] = "plain value";
  EXPECT_EQ(acc->session().Cookies, want);
  EXPECT_EQ(sessionOnDisk().Cookies, want);
  // The run may save its client's cookies once connected, so the last comparison has to wait for
  // that moment.
  ASSERT_TRUE(eventually([&] { return acc->client() && platform->client(0)->connects() == 1; }));
  EXPECT_EQ(acc->session().Cookies, want) << "the connection brought them back";
}

TEST_F(LoginTest, DuplicateUserCheck) {
  struct Case {
    const char* name;
    bool instagram;
    std::string cookieUid;  // c_user, or ds_user_id in Instagram mode
    bool holderHasCookies;  // the other account holding user 100001 (or 0)
    // The holder is known by the user id in its session; its cookies only have to be present,
    // which is why they can carry the id "x".
    int64_t holderUid;
    std::string duplicateMsg;   // empty: the check lets the login through
    int64_t inboxUid = 100003;  // the user the inbox says the cookies belong to
    bool inboxLoaded = false;   // the duplicate is found only once the inbox names the user
  };
  // A cookie id counts only if all of it is a number: "100001abc" is not taken for 100001. Zero
  // stands for no user, so it matches no holder, even one whose own id is 0. Those rows go on to
  // the inbox, which names user 100003, held by nobody.
  const Case cases[] = {
      {"another account holds the user", false, "100001", true, 100001, kDuplicateMsg},
      {"Instagram wording", true, "100001", true, 100001,
       "Nick Instagram này đã được thêm vào Tolvane rồi"},
      {"same user id but no cookies", false, "100001", false, 100001, ""},
      {"c_user not a number", false, "100001abc", true, 100001, ""},
      {"c_user zero", false, "0", true, 0, ""},
      {"another user", false, "100002", true, 100001, ""},
      {"the cookie names another user than the inbox does", false, "100002", true, 100001,
       kDuplicateMsg, 100001, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A directory per row, so the holder's session.json from one row can't be read in the next.
    test::FakeAccountHost h(tmp.path() / std::to_string(n++), c.instagram);
    auto scripted = std::make_shared<ScriptedPlatform>();
    h.useMessenger(scripted);
    scripted->pushInbox(ScriptedPlatform::page(c.inboxUid));
    CookieTable holderCookies;
    CookieTable cookies;
    if (c.instagram) {
      holderCookies = {{"sessionid", "s"}, {"csrftoken", "t"}, {"ds_user_id", "x"}};
      cookies = {{"sessionid", "s2"}, {"csrftoken", "t2"}, {"ds_user_id", c.cookieUid}};
    } else {
      holderCookies = cookiesOf("x");
      cookies = cookiesOf(c.cookieUid, "x2");
    }
    Session held = sessionOf(c.holderUid, holderCookies);
    // No cookie table at all, which is how a session without a login looks; an empty table would
    // be another case.
    if (!c.holderHasCookies) held.Cookies.reset();
    auto holder = accountWith(h, "holder", held);
    h.addAccount(holder);
    auto a = Account::newAccount(h, "m1");
    h.addAccount(a);

    auto got = a->Login(ctx(), cookies);
    if (!c.duplicateMsg.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.duplicateMsg);
      // Early refusals must cost no inbox load. Only the last row, where the cookie says 100002
      // and the inbox says 100001, may reach one.
      EXPECT_EQ(scripted->loads().empty(), !c.inboxLoaded);
      EXPECT_FALSE(a->HasSession()) << "a refused login changes nothing";
    } else {
      EXPECT_TRUE(got) << got.error().text();
      EXPECT_EQ(scripted->loads().size(), 1u) << "the inbox was not tried";
    }
  }
}

TEST_F(LoginTest, LoggingTheSameAccountInAgainIsNoDuplicate) {
  useSession(sessionOf(100001, cookiesOf("100001")));
  // The account is now in the list the check walks, with the very user that logs in, so the check
  // has to pass over the account itself.
  host.addAccount(acc);
  auto got = acc->Login(ctx(), cookiesOf("100001", "fresh"));
  EXPECT_TRUE(got) << got.error().text();
}

TEST_F(LoginTest, WebVariantsAreTriedInOrder) {
  using P = CookiePlatform;
  struct Case {
    const char* name;
    std::vector<Result<InboxPage>> answers;  // what each inbox load gives, in order
    // The sites asked, in order, including those that failed.
    std::vector<P> loads;
    std::string error;  // empty: the login succeeds
    // What the session remembers: empty for the Messenger site, "facebook" for the other.
    std::string platform;
  };
  // Most errors move on to the next site, but a checkpoint ends the login at once. When both sites
  // fail, "second" appears in the message and "first" is lost.
  const Case cases[] = {
      {"the Messenger site works", {ScriptedPlatform::page(100001)}, {P::kMessenger}, "", ""},
      {"a plain error, then the Facebook site works",
       {netErr(), ScriptedPlatform::page(100001)},
       {P::kMessenger, P::kFacebook},
       "",
       "facebook"},
      {"an expired session on the Messenger site still tries Facebook",
       {Error("token", ErrKind::kTokenInvalid), ScriptedPlatform::page(100001)},
       {P::kMessenger, P::kFacebook},
       "",
       "facebook"},
      {"a checkpoint stops",
       {Error("cp", ErrKind::kCheckpoint)},
       {P::kMessenger},
       kCheckpointMsg,
       ""},
      {"both fail: the last error decides",
       {netErr("first"), netErr("second")},
       {P::kMessenger, P::kFacebook},
       "Không kết nối được Messenger: second",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    acc.reset();  // its run must not see the platform change
    platform = std::make_shared<ScriptedPlatform>();
    host.useMessenger(platform);
    // An empty session, so no row starts from the site or the user an earlier row saved.
    useSession(Session());
    for (const auto& a : c.answers) platform->pushInbox(a);
    auto got = acc->Login(ctx(), cookiesOf("100001"));
    EXPECT_EQ(platform->loads(), c.loads);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
      // A failed row has no session or client to look at.
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(acc->session().Platform, c.platform);
    EXPECT_EQ(sessionOnDisk().Platform, c.platform);
    // The client that proved the cookies is the one the run connects.
    auto proved = platform->clients().back();
    // The last site asked is the one that worked, so the client kept must be the one made for it.
    EXPECT_EQ(proved->cookies.platform, c.loads.back());
    EXPECT_TRUE(eventually([&] { return proved->connects() == 1; }));
  }
}

TEST_F(LoginTest, LaterConnectionsUseTheFacebookSite) {
  platform->pushInbox(netErr());
  platform->pushInbox(ScriptedPlatform::page(100001));
  ASSERT_TRUE(acc->Login(ctx(), cookiesOf("100001")));
  // The run that Login started uses the login's client and loads nothing; only a new run shows
  // which site the session makes it choose.
  acc->Stop();
  acc->Start();
  // Two loads belong to the login, Messenger then Facebook. The third is the new run's and goes to
  // Facebook directly.
  ASSERT_TRUE(eventually([&] { return platform->loads().size() == 3; }));
  EXPECT_EQ(platform->loads().back(), CookiePlatform::kFacebook);
}

TEST_F(LoginTest, AnEndedRequestStopsAfterTheFirstAttempt) {
  platform->pushInbox(netErr());
  // This answer would make a second attempt succeed, so the failure below shows that no second
  // attempt was made.
  platform->pushInbox(ScriptedPlatform::page(100001));
  auto request = ctx();
  // Cancelled before the call, and yet the first site is still asked: the login looks at the
  // request between attempts.
  request->cancel();
  auto got = acc->Login(request, cookiesOf("100001"));
  EXPECT_FALSE(got);
  EXPECT_EQ(platform->loads().size(), 1u);
  EXPECT_FALSE(acc->HasSession());
}

// Every inbox load of a login runs under one limit, 90 s from the login's start, and the limit
// ends with the login, however it ends; the caller's context goes on.
TEST_F(LoginTest, TheLoginsLimitEndsWithIt) {
  struct Case {
    const char* name;
    std::vector<Result<InboxPage>> inbox;
    bool ok;
  };
  const Case cases[] = {
      {"success", {ScriptedPlatform::page(100001)}, true},
      {"both variants fail", {netErr(), netErr()}, false},
      {"the second variant succeeds", {netErr(), ScriptedPlatform::page(100001)}, true},
  };
  for (const auto& c : cases) {
    for (const auto& r : c.inbox) platform->pushInbox(r);
    // The platform keeps the contexts of all rows; those from this index on belong to this login.
    size_t before = platform->loadContexts().size();
    auto request = ctx();
    const SteadyTime start = clock.steadyNow();
    EXPECT_EQ(acc->Login(request, cookiesOf("100001")).ok(), c.ok) << c.name;
    auto loads = platform->loadContexts();
    ASSERT_EQ(loads.size(), before + c.inbox.size()) << c.name;
    for (size_t i = before; i < loads.size(); ++i) {
      // The same context object for both sites: the second attempt gets what is left of the 90 s,
      // not a fresh 90 s.
      EXPECT_EQ(loads[i], loads[before]) << c.name;
      EXPECT_EQ(loads[i]->deadline(), start + std::chrono::seconds(90)) << c.name;
      // The clock has not moved, so the context ended by being cancelled and not by running out.
      EXPECT_TRUE(is(loads[i]->err(), ErrKind::kCancelled)) << c.name;
    }
    EXPECT_FALSE(request->done()) << c.name;
    // Ends the run a successful row started, before the next row queues answers on the same
    // platform.
    acc->Stop();
  }
}

TEST_F(LoginTest, FailureMessages) {
  struct Case {
    const char* name;
    Error err;
    std::string msg;
  };
  // Wrapping keeps kind and code, so a wrapped 400 still gets the cookie message. The proxy row
  // has the same words without the kind and falls through to the general one, which repeats the
  // error's text.
  const Case cases[] = {
      {"HTTP 400", Error("unexpected HTTP status 400", ErrKind::kHttpStatus, 400), kCookieMsg},
      {"HTTP 401", Error("unexpected HTTP status 401", ErrKind::kHttpStatus, 401), kCookieMsg},
      {"HTTP 400 wrapped",
       Error::wrap("load inbox: ", Error("unexpected HTTP status 400", ErrKind::kHttpStatus, 400)),
       kCookieMsg},
      // Told apart by kind and code: a text that merely reads like it is another failure.
      {"a text reading HTTP status 400", Error("proxy said: HTTP status 400"),
       "Không kết nối được Messenger: proxy said: HTTP status 400"},
      {"HTTP 500", Error("unexpected HTTP status 500", ErrKind::kHttpStatus, 500),
       "Không kết nối được Messenger: unexpected HTTP status 500"},
      {"network", netErr(), "Không kết nối được Messenger: dial tcp: connection refused"},
      {"rate limited", Error("rate limited", ErrKind::kRateLimited),
       "Không kết nối được Messenger: rate limited"},
      {"token invalid", Error("token", ErrKind::kTokenInvalid),
       "Phiên Messenger đã hết hạn, hãy đăng nhập lại"},
      {"not logged in", Error("uid 0", ErrKind::kNotLoggedIn),
       "Phiên Messenger đã hết hạn, hãy đăng nhập lại"},
      {"session code", Error("code", ErrKind::kServiceCode, 1357053),
       "Phiên Messenger không còn hợp lệ, hãy đăng nhập lại"},
      {"another service code", Error("code 1", ErrKind::kServiceCode, 1),
       "Không kết nối được Messenger: code 1"},
      {"checkpoint", Error("cp", ErrKind::kCheckpoint), kCheckpointMsg},
      {"checkpoint wins over its HTTP status text",
       Error("HTTP status 401 checkpoint", ErrKind::kCheckpoint), kCheckpointMsg},
      {"suspended", Error("s", ErrKind::kSuspended), "Tài khoản đang bị Facebook tạm khoá"},
      {"consent", Error("c", ErrKind::kConsent),
       "Facebook cần bạn đồng ý điều khoản trên messenger.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new platform for each row, since a checkpoint uses only one of the two answers and would
    // leave the other for the next row. The account can stay: every row fails, so no run is using
    // the old platform.
    platform = std::make_shared<ScriptedPlatform>();
    host.useMessenger(platform);
    // Queued twice, once for each site the login may ask.
    platform->pushInbox(c.err);
    platform->pushInbox(c.err);
    auto got = acc->Login(ctx(), cookiesOf("100001"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.msg);
  }
}

TEST_F(LoginTest, AFailedLoginChangesNothing) {
  useSession(sessionOf(100001, cookiesOf("100001")));
  platform->pushInbox(ScriptedPlatform::page(100001, "Chủ Cũ", oneThread(5001)));
  auto live = startConnected();
  live->fire(MetaConnected{});
  // The run saves the session once connected, with the avatar its inbox gave (the session it
  // started from has none); compare against what it wrote.
  ASSERT_TRUE(eventually([&] { return !sessionOnDisk().Avatar.empty(); }));
  // Writes out what the run has changed so far, so the bytes read below are settled and any later
  // difference is the failed login's doing.
  ASSERT_TRUE(acc->store().Flush());
  const std::string sessionBytes = readFile(acc->dir / "session.json");
  const std::string storeBytes = readFile(acc->store().path());

  // Both sites have to fail, or the login would succeed on the second.
  platform->pushInbox(netErr());
  platform->pushInbox(netErr());
  ASSERT_FALSE(acc->Login(ctx(), cookiesOf("100002", "other")));

  EXPECT_EQ(readFile(acc->dir / "session.json"), sessionBytes);
  // Flushed again, so a change made only in memory would reach the file and show up in the
  // comparison.
  ASSERT_TRUE(acc->store().Flush());
  EXPECT_EQ(readFile(acc->store().path()), storeBytes);
  EXPECT_EQ(acc->session().UID, 100001);
  EXPECT_EQ(acc->session().Cookies, cookiesOf("100001"));
  EXPECT_EQ(acc->state(), "connected");
  EXPECT_FALSE(acc->stopped());
  // The same client with its handler still set and no disconnect: the live run was not even paused
  // for the attempt.
  EXPECT_EQ(acc->client(), live);
  EXPECT_TRUE(live->hasHandler());
  EXPECT_EQ(live->disconnects(), 0);
  EXPECT_EQ(threadIds(), std::vector<std::string>{"5001"});
}

TEST_F(LoginTest, SuccessHandsOver) {
  struct Case {
    const char* name;
    int64_t newUid;
    std::vector<std::string> threads;  // after the hand-over
    size_t contacts;
    size_t hybrid;
    uint16_t deviceId;
  };
  // 5001 comes from the old run's inbox and 7001 from the login's. A login of the same user adds
  // to the store; another user's login empties it first and also drops the device id 7.
  const Case cases[] = {
      {"same user keeps the chats and the device", 100001, {"5001", "7001"}, 1, 1, 7},
      {"a different user starts empty", 100002, {"7001"}, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    acc.reset();  // its run must not see the platform change
    platform = std::make_shared<ScriptedPlatform>();
    host.useMessenger(platform);
    useSession(sessionOf(100001, cookiesOf("100001")));
    platform->pushInbox(ScriptedPlatform::page(100001, "Chủ Cũ", oneThread(5001)));
    auto old = startConnected();
    {
      // Planted by hand, as the inbox answers bring neither; they show whether the hand-over
      // empties these tables along with the chats.
      MutexLock l(acc->store().mu);
      acc->store().Contacts["5001"] = Contact{"Bạn", ""};
      acc->store().Hybrid["6001"] = "s6001";
    }

    // Differs from the old cookies in each value and has one entry nobody asks for, since the
    // whole pasted table should be kept.
    const CookieTable pasted = {{"c_user", std::to_string(c.newUid)},
                                {"xs", "fresh"},
                                {"datr", "d2"},
                                {"extra", "kept too"}};
    // Queued only now that the old run has done its load; earlier, that run could have taken it.
    platform->pushInbox(ScriptedPlatform::page(c.newUid, "Tên Mới", oneThread(7001)));
    auto got = acc->Login(ctx(), pasted);
    ASSERT_TRUE(got) << got.error().text();

    // The old run's client is gone and silent; the login's client is the run's.
    EXPECT_EQ(old->disconnects(), 1);
    EXPECT_FALSE(old->hasHandler());
    // One client from the old run and one from the login: the new run must not make a third.
    ASSERT_EQ(platform->clients().size(), 2u);
    auto proved = platform->client(1);
    ASSERT_TRUE(eventually([&] { return proved->connects() == 1 && acc->client() == proved; }));
    // The old run's load and the login's. The new run lives on the page the login already has.
    EXPECT_EQ(platform->loads().size(), 2u) << "the run loaded the inbox again";
    EXPECT_EQ(threadIds(), c.threads);
    {
      MutexLock l(acc->store().mu);
      EXPECT_EQ(acc->store().Contacts.size(), c.contacts);
      EXPECT_EQ(acc->store().Hybrid.size(), c.hybrid);
    }

    // Memory and file are checked alike, since a restart would see only the file.
    for (const Session& s : {acc->session(), sessionOnDisk()}) {
      EXPECT_EQ(s.Cookies, pasted);
      EXPECT_EQ(s.UID, c.newUid);
      EXPECT_EQ(s.Name, "Tên Mới");
      EXPECT_EQ(s.Avatar, "https://avatar/" + std::to_string(c.newUid));
      EXPECT_EQ(s.WADeviceID, c.deviceId);
      EXPECT_EQ(s.Platform, "");
    }
    EXPECT_EQ(acc->Status()["me"]["id"], std::to_string(c.newUid));
  }
}

// A client whose inbox load (or connect) returns only when the test releases it, late for the
// run that called it; it always proves user 100001.
class GatedClient final : public test::FakeMessengerClient {
 public:
  GatedClient(CookieSet c, bool gateConnect)
      : FakeMessengerClient(std::move(c)), gateConnect_(gateConnect) {}
  // The context is ignored, so stopping the run or cancelling the login can't cut the wait short;
  // that is what makes the answer come late.
  Result<InboxPage> loadInbox(const ContextPtr&) override {
    if (!gateConnect_) pass();
    return ScriptedPlatform::page(100001, "Chủ Cũ");
  }
  Outcome connect(const ContextPtr&) override {
    if (gateConnect_) pass();
    return {};
  }
  void disconnect() override { ++disconnects; }
  // To be called once: a promise throws if it is set a second time.
  void release() { open_.set_value(); }

  // Set just before blocking, so a test that sees it knows the run is inside the call. Atomic, as
  // the run's thread writes it while the test's thread reads.
  std::atomic<bool> waiting{false};
  std::atomic<int> disconnects{0};

 private:
  void pass() {
    waiting = true;
    gate_.wait();
  }
  const bool gateConnect_;
  // Has to stay above gate_, which is initialised from it.
  std::promise<void> open_;
  std::shared_future<void> gate_ = open_.get_future().share();
};

// The first client made is gated; the rest come from the scripted platform.
class FirstClientGated final : public MessengerClientFactory {
 public:
  FirstClientGated(std::shared_ptr<ScriptedPlatform> p, bool gateConnect)
      : platform_(std::move(p)), gateConnect_(gateConnect) {}
  std::shared_ptr<MessengerClient> create(CookieSet c, const Logger& log) override {
    {
      // Guards only the choice of who gets the gated client; the lock is released before the
      // platform is called.
      MutexLock l(mu_);
      if (!gated_) {
        gated_ = std::make_shared<GatedClient>(std::move(c), gateConnect_);
        return gated_;
      }
    }
    return platform_->create(std::move(c), log);
  }
  // The gated client once a run is waiting in it.
  std::shared_ptr<GatedClient> waitingClient() const {
    MutexLock l(mu_);
    // Null until the run is blocked in the gated call, so tests can poll this with eventually().
    return gated_ && gated_->waiting ? gated_ : nullptr;
  }

 private:
  std::shared_ptr<ScriptedPlatform> platform_;
  const bool gateConnect_;
  mutable Mutex mu_;
  std::shared_ptr<GatedClient> gated_ GUARDED_BY(mu_);
};

TEST_F(LoginTest, ARunEndedByALoginDoesNotOverwriteTheNewUser) {
  // Gates the inbox load: the run is held before it knows its user, and user 100001 arrives after
  // the login.
  auto factory = std::make_shared<FirstClientGated>(platform, /*gateConnect=*/false);
  acc.reset();
  host.useMessenger(factory);
  useSession(sessionOf(100001, cookiesOf("100001")));
  acc->Start();
  std::shared_ptr<GatedClient> stale;
  ASSERT_TRUE(eventually([&] { return (stale = factory->waitingClient()) != nullptr; }));

  // The gated client makes up its own page and takes nothing from the queue, so this answer goes
  // to the login.
  platform->pushInbox(ScriptedPlatform::page(100002, "Tên Mới"));
  ASSERT_TRUE(acc->Login(ctx(), cookiesOf("100002")));
  stale->release();  // the old run's load of user 100001 answers now
  // The disconnect shows that the old run has dealt with the late answer. Checked sooner, the
  // session could look right only because the run had not got that far.
  ASSERT_TRUE(eventually([&] { return stale->disconnects == 1; }));

  Session s = acc->session();
  EXPECT_EQ(s.UID, 100002);
  EXPECT_EQ(s.Name, "Tên Mới");
  EXPECT_EQ(s.Cookies, cookiesOf("100002"));
  EXPECT_EQ(acc->Status()["me"]["id"], "100002");
}

TEST_F(LoginTest, ARunStoppedByALogoutDoesNotBringTheCookiesBack) {
  // Gates the connect instead, the last step before a run saves its client's cookies to the
  // session.
  auto factory = std::make_shared<FirstClientGated>(platform, /*gateConnect=*/true);
  acc.reset();
  host.useMessenger(factory);
  useSession(sessionOf(100001, cookiesOf("100001")));
  acc->Start();
  std::shared_ptr<GatedClient> stale;
  ASSERT_TRUE(eventually([&] { return (stale = factory->waitingClient()) != nullptr; }));
  acc->Logout();
  stale->release();  // the stopped run's connect succeeds now
  const auto dir = acc->dir;
  // After this no thread can still write the file, so what is read next is final. The path was
  // copied because the account is gone.
  acc.reset();  // joins the run

  json saved = json::parse(readFile(dir / "session.json"), nullptr, false);
  // A file without the key passes too, as indexing a JSON object by a missing name gives null.
  EXPECT_TRUE(saved["cookies"].is_null()) << saved;
  // A new account on the same directory stands for a restart: the logout must hold there as well.
  acc = Account::newAccount(host, "n1");
  EXPECT_FALSE(acc->HasSession());
}

// After racing operations settle: the account's own client is the only one with a handler, and
// session.json reads back as the session in memory.
void expectOneConsistentState(Account& acc, ScriptedPlatform& platform) {
  // The account's own client, as the platform made it.
  auto own = [&]() -> std::shared_ptr<test::ScriptedClient> {
    // The account hands out its client under a general type, so it is looked up in the platform's
    // list to get at the scripted one's counters. Null if the account has none.
    auto cli = acc.client();
    for (const auto& c : platform.clients()) {
      if (c == cli) return c;
    }
    return nullptr;
  };
  // Read once, so the caller must have finished its operations first. A failed assertion in here
  // leaves only this function, not the calling test.
  if (!acc.stopped()) {
    ASSERT_TRUE(eventually([&] {
      auto c = own();
      return c && c->connects() == 1 && c->hasHandler();
    })) << "a started account has no connected client";
  } else {
    EXPECT_EQ(acc.client(), nullptr);
  }
  EXPECT_TRUE(eventually([&] {
    for (const auto& c : platform.clients()) {
      // For a stopped account own() is null, so no client at all may keep a handler.
      if (c != own() && c->hasHandler()) return false;
    }
    return true;
  })) << "a replaced or stopped client still has a handler";
  // Polled, because the run may still be saving the session it got by connecting.
  EXPECT_TRUE(eventually([&] {
    Session onDisk = decodeSession(readFile(acc.dir / "session.json"));
    Session inMemory = acc.session();
    return onDisk.Cookies == inMemory.Cookies && onDisk.UID == inMemory.UID;
  })) << "session.json differs from the session";
}

TEST_F(LoginTest, RacingOperationsLeaveOneConsistentState) {
  enum Other { kSecondLogin, kLogout, kPause };
  struct Case {
    const char* name;
    Other other;
  };
  const Case cases[] = {
      {"two logins", kSecondLogin},
      {"login and logout", kLogout},
      {"login and pause", kPause},
  };
  for (const auto& c : cases) {
    // Nothing forces an order between the two threads, so each pair is repeated to meet different
    // interleavings; the checks accept either winner.
    for (int round = 0; round < 30; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      acc.reset();  // its run must not see the platform change
      platform = std::make_shared<ScriptedPlatform>();
      host.useMessenger(platform);
      useSession(sessionOf(100001, cookiesOf("100001")));
      // A live run is up first, so the racing operations also compete with its replacement.
      startConnected();

      // A default Outcome is a success, so the check on second also holds where the racer logs out
      // or pauses. It is written by the racer alone and read after the join.
      Outcome first, second;
      std::thread racer([&] {
        switch (c.other) {
          case kSecondLogin:
            second = acc->Login(ctx(), cookiesOf("100001", "second"));
            break;
          case kLogout:
            acc->Logout();
            break;
          case kPause:
            acc->Pause();
            break;
        }
      });
      first = acc->Login(ctx(), cookiesOf("100001", "first"));
      racer.join();
      ASSERT_TRUE(first) << first.error().text();
      ASSERT_TRUE(second) << second.error().text();

      expectOneConsistentState(*acc, *platform);
      if (acc->stopped()) {
        // The logout or pause came last.
        EXPECT_EQ(acc->state(), c.other == kLogout ? "logged_out" : "paused");
        // A pause keeps the session, while a logout takes it away.
        EXPECT_EQ(acc->HasSession(), c.other != kLogout);
      } else {
        EXPECT_TRUE(acc->HasSession());
      }
    }
  }
}

// Work begun for the previous user (a page of older messages here) that ends after a login of
// another user is dropped, and the emptied store is on disk before the new session is: a crash
// right after the login can't show the previous user's chats to the new one.
TEST_F(LoginTest, AChangeOfUserLeavesNothingOfThePreviousOne) {
  useSession(sessionOf(100001, cookiesOf("100001")));
  platform->pushInbox(ScriptedPlatform::page(100001, "Chủ Cũ", oneThread(5001)));
  startConnected();
  {
    MutexLock l(acc->store().mu);
    // Makes sure the old chat is really there, or its absence later would prove nothing.
    ASSERT_NE(acc->store().findThread("5001"), nullptr);
  }
  std::promise<void> fetching, release;
  // Shared, because more than one task call may have to wait for the release.
  auto released = release.get_future().share();
  std::atomic<bool> first{true};
  platform->setTasksFn(
      [&fetching, &first, released](const ContextPtr&, const std::vector<MessengerTask>&) {
        // Only the first call signals, since setting the promise twice would throw.
        if (first.exchange(false)) fetching.set_value();
        released.wait();
        SyncTable page = oneThread(5001);
        HistoryPage h;
        h.threadKey = h.range.threadKey = 5001;
        SyncMessage m;
        m.row.threadKey = 5001;
        // The message text is a marker found nowhere else in the test, so a search of the file for
        // it shows whether the late page landed.
        m.row.messageId = "mid.private";
        m.row.senderId = 5001;
        m.row.text = "RIÊNG-TƯ";
        m.row.timestampMs = 1'700'000'000'000;
        h.messages.push_back(m);
        page.historyPages.push_back(h);
        return Result<std::optional<SyncTable>>(std::optional<SyncTable>(std::move(page)));
      });
  // On its own thread, as the call blocks until the release below.
  auto older = std::async(std::launch::async, [&] { return acc->fetchOlder(ctx(), "5001"); });
  // The login may start only once the fetch has reached the service; otherwise the fetch might
  // begin under the new user.
  fetching.get_future().wait();

  platform->pushInbox(ScriptedPlatform::page(100002, "Tên Mới", oneThread(7001)));
  ASSERT_TRUE(acc->Login(ctx(), cookiesOf("100002")));
  // No save timer has run: the store on disk was written by the login itself.
  const std::string onDisk = readFile(acc->dir / "store.json");
  EXPECT_EQ(onDisk.find("5001"), std::string::npos) << onDisk;
  EXPECT_EQ(sessionOnDisk().UID, 100002);

  // Must come before get(), which would otherwise wait for a fetch that is still held.
  release.set_value();
  EXPECT_FALSE(older.get());
  // The new run applies its first table, and nothing of the previous user's page lands.
  EXPECT_TRUE(eventually([&] { return threadIds() == std::vector<std::string>{"7001"}; }))
      << threadIds().size();
  // Runs the saves still pending, so anything the late page had put in the store would now be on
  // disk.
  host.timers.fireAll();
  EXPECT_EQ(readFile(acc->dir / "store.json").find("RIÊNG-TƯ"), std::string::npos);
}

// Logins of one user into several accounts at once: whatever the timing, one wins and the
// others answer that the user is taken, before and after the slow inbox load alike.
TEST_F(LoginTest, OneUserGoesToOneAccountOnly) {
  constexpr int kAccounts = 8;
  // Every inbox load waits until all the logins are loading, so all of them passed the early
  // check and meet at the hand-over.
  struct Meeting {
    Mutex mu;
    CondVar cv;
    // Only grows. The eighth login to arrive finds the condition met and wakes the other seven;
    // the loop around the wait also covers wake-ups without cause.
    int loading GUARDED_BY(mu) = 0;
  };
  auto meeting = std::make_shared<Meeting>();
  class MeetingClient final : public test::FakeMessengerClient {
   public:
    MeetingClient(CookieSet c, std::shared_ptr<Meeting> m)
        : FakeMessengerClient(std::move(c)), m_(std::move(m)) {}
    Result<InboxPage> loadInbox(const ContextPtr&) override {
      MutexLock l(m_->mu);
      ++m_->loading;
      m_->cv.notifyAll();
      while (m_->loading < kAccounts) m_->cv.wait(m_->mu);
      return ScriptedPlatform::page(100009, "Một Người");
    }
    // Returns at once, as the race under test is over by the time the winner connects.
    Outcome connect(const ContextPtr&) override { return {}; }

   private:
    std::shared_ptr<Meeting> m_;
  };
  class MeetingFactory final : public MessengerClientFactory {
   public:
    explicit MeetingFactory(std::shared_ptr<Meeting> m) : m_(std::move(m)) {}
    std::shared_ptr<MessengerClient> create(CookieSet c, const Logger&) override {
      return std::make_shared<MeetingClient>(std::move(c), m_);
    }

   private:
    std::shared_ptr<Meeting> m_;
  };
  acc.reset();
  host.useMessenger(std::make_shared<MeetingFactory>(meeting));
  std::vector<std::shared_ptr<Account>> accounts;
  for (int i = 0; i < kAccounts; ++i) {
    accounts.push_back(Account::newAccount(host, "dup" + std::to_string(i)));
    // All accounts are listed before the first login starts, so each one's check can see the other
    // seven.
    host.addAccount(accounts.back());
  }
  // One slot per thread, sized beforehand, so the threads need no lock; they are read after the
  // joins.
  std::vector<Outcome> results(kAccounts);
  std::vector<std::thread> logins;
  for (int i = 0; i < kAccounts; ++i) {
    // The index is copied into each thread, since the loop goes on changing i.
    logins.emplace_back([&, i] { results[i] = accounts[i]->Login(ctx(), cookiesOf("100009")); });
  }
  for (auto& t : logins) t.join();

  int won = 0;
  for (int i = 0; i < kAccounts; ++i) {
    if (results[i]) {
      ++won;
      EXPECT_TRUE(accounts[i]->HasSession());
    } else {
      EXPECT_EQ(results[i].error().text(), kDuplicateMsg);
      EXPECT_FALSE(accounts[i]->HasSession()) << "a refused login changes nothing";
      EXPECT_FALSE(std::filesystem::exists(accounts[i]->dir / "session.json"));
    }
  }
  // Neither zero nor two: a check that only looked at finished logins could let several through,
  // and one that also counted unfinished ones could refuse all eight.
  EXPECT_EQ(won, 1);
}

}  // namespace
}  // namespace mx
