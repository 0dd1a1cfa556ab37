// The connection loop against a scripted platform on a fake clock: back-off and its cap, the
// three-bad-requests rule, attempts that are not retried, the hand-over of a login's client,
// the live events, the restart after a permanent error and the thread top-up.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "account/account.h"
#include "store/store.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_account_host.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scripted_messenger.h"
#include "tests/support/temp_dir.h"

namespace mx {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::eventually;

// Runs an account's connection loop against scripted answers and a clock that moves when a test
// advances it. The fixture joins a temporary directory, a fake host, a platform and an account
// with a saved session. A typical test queues the platform's answers, starts the account, polls
// until its background work reaches a load count or state, and then advances the clock. Answers
// must be queued before the start, and a wait must be registered before the clock moves, or it
// would be measured from the later time. The last tests replace or fire events at the scripted
// clients directly.
Error connRefused() { return Error("dial tcp: connection refused", ErrKind::kNetwork); }
// The status travels as the kind and the number 400. One such error is retried, and a run of three
// changes the outcome.
Error badRequest() {
  return Error("unexpected HTTP status 400: bad request", ErrKind::kHttpStatus, 400);
}

// The read mark equals the last activity, so the chat starts with nothing unread and an unread
// count can come from an added message alone.
ThreadRow threadRow(int64_t key, std::string name = "Bạn") {
  ThreadRow t;
  t.threadKey = key;
  t.threadType = 1;
  t.threadName = std::move(name);
  t.lastActivityMs = 1'700'000'000'000;
  t.folderName = "inbox";
  t.readWatermarkMs = t.lastActivityMs;  // read
  return t;
}

// Keys run from the first one upwards: threads(2000, 10) gives 2000 to 2009. Equal arguments give
// equal keys, which is how a page that adds nothing is made.
SyncTable threads(int64_t from, int count) {
  SyncTable t;
  for (int i = 0; i < count; ++i) t.threadUpserts.push_back(threadRow(from + i));
  return t;
}

// Spells out the success case with a table. The other two answers are an empty optional for no
// more threads and an Error for a failed call.
Result<std::optional<SyncTable>> page(SyncTable t) {
  return std::optional<SyncTable>(std::move(t));
}

// Brings the thread's row along with the message, so the chat exists when the message is applied.
// The sender is the thread's key rather than the session's user 100001, which makes the message an
// incoming one.
SyncTable newMessage(int64_t thread, std::string id, std::string text) {
  SyncTable t = threads(thread, 1);
  SyncMessage m;
  m.row.threadKey = thread;
  m.row.messageId = std::move(id);
  m.row.senderId = thread;
  m.row.text = std::move(text);
  // 100 seconds after the row's last activity and read mark, so the message lies beyond what has
  // been read.
  m.row.timestampMs = 1'700'000'100'000;
  t.newMessages.push_back(std::move(m));
  return t;
}

class ConnectionTest : public ::testing::Test {
 protected:
  // The clock and platform are set on the host before an account is made from it.
  ConnectionTest() {
    host.useClock(clock);
    host.useMessenger(platform);
    acc = Account::newAccount(host, "n1");
    setSession();
  }
  // The account goes before the host, clock and directory it was built on. Being declared last it
  // would also be the first member destroyed, but the reset keeps that true if the members are
  // reordered.
  ~ConnectionTest() override { acc.reset(); }

  // Needs an existing account, because the file goes into that account's own directory. The
  // account is then dropped and made again under the same name, now with the session file in
  // place.
  void setSession() {
    Session s;
    s.Cookies = CookieTable{{"c_user", "100001"}, {"xs", "x1"}, {"datr", "d"}};
    s.UID = 100001;
    std::filesystem::create_directories(acc->dir);
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // new account is made.
    std::ofstream(acc->dir / "session.json") << encodeSession(s);
    acc.reset();
    acc = Account::newAccount(host, "n1");
  }

  // Accepts more loads than asked for; tests that forbid an extra attempt compare the exact count
  // separately.
  bool loadsReach(size_t n) {
    return eventually([&] { return platform->loads().size() >= n; });
  }
  // Polls the current state, so it suits states that last. A state that is passed through quickly
  // could be missed, which is why the live events test reads the recorded events instead.
  bool stateIs(std::string_view st) {
    return eventually([&] { return acc->state() == st; });
  }
  size_t threadCount() {
    // The account's tasks may be changing the map meanwhile, so even the size is read under the
    // store's lock.
    MutexLock l(acc->store().mu);
    return acc->store().Threads.size();
  }
  // Whether anything of the account still waits on the clock once the threads woken last have
  // had their moment.
  bool somethingWaits() { return !clock.awaitNoWaiters(); }
  // Whether every task of the account has ended: what waits for its time then waits on a timer.
  bool noTaskRuns() {
    return eventually([&] { return acc->runningTasks() == 0; });
  }
  // Fires the connected event and lets the catch-up and the backfill it starts run out (the
  // store has no chats for them), so that afterwards only what a test looks for waits.
  void connectedAndSettled(test::ScriptedClient& cli) {
    cli.fire(MetaConnected{});
    // An assertion that fails here ends this helper but not the test that called it.
    ASSERT_TRUE(eventually([&] { return platform->moreThreadCalls() >= 1; }));
    // Both waits must be on the clock before it moves; a timer set after the advance would still
    // be pending at the last check.
    ASSERT_TRUE(clock.awaitWaiters(2));
    EXPECT_TRUE(noTaskRuns()) << "the catch-up or the backfill waits on a thread";
    clock.advance(25s);
    ASSERT_FALSE(somethingWaits());
  }

  // Declared before the host, which takes its path, and therefore removed after the host is gone.
  test::TempDir tmp;
  test::ManualClock clock;
  test::FakeAccountHost host{tmp.path()};
  // Tests that run several cases swap in a new platform, so call counts and queued answers start
  // afresh.
  std::shared_ptr<test::ScriptedPlatform> platform = std::make_shared<test::ScriptedPlatform>();
  std::shared_ptr<Account> acc;
};

TEST_F(ConnectionTest, FailedAttemptsBackOffUpToTheCap) {
  // Nine failures are followed by a measured wait; the tenth answer is for the load that comes
  // after the ninth wait.
  for (int i = 0; i < 10; ++i) platform->pushInbox(connRefused());
  acc->Start();
  // The n-th failure waits its base plus up to as much again: 1, 2, 4 ... 128, then 128. The
  // clock stops at each retry's time, so each wait is measured from the failure before it.
  const int bases[] = {1, 2, 4, 8, 16, 32, 64, 128, 128};
  // For the third failure the base is 4, so its wait must lie between 4 and 8 seconds. The eighth
  // and ninth both use 128, which shows the cap, and may wait up to 256.
  for (size_t n = 0; n < std::size(bases); ++n) {
    SCOPED_TRACE("failure " + std::to_string(n + 1));
    ASSERT_TRUE(loadsReach(n + 1));
    ASSERT_TRUE(stateIs("error"));
    // The load count and the state can be right before the retry's timer is set, so the timer is
    // awaited before it is read.
    ASSERT_TRUE(clock.awaitWaiters(1));
    EXPECT_TRUE(noTaskRuns()) << "the back-off waits on a thread";
    auto due = clock.nextTimer();
    ASSERT_TRUE(due);
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(*due - clock.steadyNow());
    auto base = std::chrono::milliseconds(std::chrono::seconds(bases[n]));
    EXPECT_GE(wait, base);
    EXPECT_LE(wait, 2 * base);
    // Stops one millisecond short to show that the retry does not come early; the last millisecond
    // then makes it due.
    clock.advance(wait - 1ms);
    // Lets an attempt that started too early finish, so that the load count below would show it.
    ASSERT_TRUE(noTaskRuns());
    EXPECT_EQ(platform->loads().size(), n + 1) << "retried before its wait";
    clock.advance(1ms);
  }
  ASSERT_TRUE(loadsReach(std::size(bases) + 1));
  EXPECT_EQ(acc->Status()["error"], "Lỗi kết nối Messenger, đang thử lại");
}

TEST_F(ConnectionTest, ThirdBadRequestInARowMeansExpired) {
  struct Case {
    const char* name;
    std::vector<Error> errors;
    std::vector<std::string> states;  // the stored state after each failure
  };
  // In the second case the refused connection clears the first bad request. Without the reset, the
  // third 400 would come at failure four and end the run there; with it, expiry waits for failure
  // five.
  const std::vector<Case> cases = {
      {"three in a row", {badRequest(), badRequest(), badRequest()}, {"error", "error", "expired"}},
      {"another error resets the count",
       {badRequest(), connRefused(), badRequest(), badRequest(), badRequest()},
       {"error", "error", "error", "error", "expired"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Ends the run of the case before, so it cannot take answers meant for this one.
    acc->Stop();
    ASSERT_TRUE(noTaskRuns());  // the last case's client is no longer in use when its platform goes
    platform = std::make_shared<test::ScriptedPlatform>();
    host.useMessenger(platform);
    for (const auto& e : c.errors) platform->pushInbox(e);
    acc->Start();
    for (size_t i = 0; i < c.states.size(); ++i) {
      ASSERT_TRUE(loadsReach(i + 1));
      ASSERT_TRUE(stateIs(c.states[i])) << "after failure " << i + 1 << ": " << acc->state();
      if (c.states[i] == "error") {
        // The wait must be set before the clock moves, or the advance would not bring the retry
        // due.
        ASSERT_TRUE(clock.awaitWaiters(1));
        // The (i+1)-th failure waits at most 2^(i+1) s; the next one's wait is longer, so it
        // can't come due within this advance too.
        clock.advance(std::chrono::seconds(2 << i));
      }
    }
    // The message is the one for a session that is no longer valid, not the one used when the
    // token has expired.
    EXPECT_EQ(acc->Status()["error"], "Phiên Messenger không còn hợp lệ, hãy đăng nhập lại");
    EXPECT_FALSE(somethingWaits());
    // Equal to the number of queued errors: nothing was loaded again after the expiry.
    EXPECT_EQ(platform->loads().size(), c.errors.size());
  }
}

TEST_F(ConnectionTest, ExpiredAndCheckpointAreNotRetried) {
  struct Case {
    Error err;
    std::string state;
    std::string openURL;
  };
  const std::vector<Case> cases = {
      {Error("token", ErrKind::kTokenInvalid), "expired", ""},
      {Error("checkpoint", ErrKind::kCheckpoint, 0, "https://m.example/checkpoint/1"), "checkpoint",
       "https://m.example/checkpoint/1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    platform->pushInbox(c.err);
    // Both cases share one account and platform, so loads are counted from here and not from zero.
    size_t before = platform->loads().size();
    acc->Start();
    ASSERT_TRUE(loadsReach(before + 1));
    ASSERT_TRUE(stateIs(c.state));
    EXPECT_FALSE(somethingWaits());
    // An hour is far beyond the longest back-off of 256 seconds, so a retry set by mistake would
    // fall due.
    clock.advance(3600s);
    EXPECT_EQ(platform->loads().size(), before + 1);
    auto st = acc->Status();
    // The reported state is a plain error in both cases, while the account's own state tells
    // expired from checkpoint. The login flag and the page carry the rest.
    EXPECT_EQ(st["state"], "error");
    EXPECT_EQ(st["need_login"], true);
    EXPECT_EQ(st["open_url"], c.openURL);
    EXPECT_FALSE(acc->stopped()) << "the idle run still counts as started";
  }
}

TEST_F(ConnectionTest, HandedOverClientAndTableAreUsedForTheFirstAttempt) {
  // Made through the platform, so it becomes client 0 and its connects can be counted below.
  auto cli = platform->create(makeCookies({{"c_user", "100001"}}, "", false), Logger());
  acc->startWith(cli, std::make_shared<const SyncTable>(newMessage(100002, "m1", "chào")));
  ASSERT_TRUE(stateIs("connecting"));
  // Waiting for the connect also gives the first table time to be applied, as the store is read
  // without further polling.
  ASSERT_TRUE(eventually([&] { return platform->client(0)->connects() == 1; }));
  EXPECT_TRUE(platform->loads().empty()) << "the inbox was loaded again";
  EXPECT_EQ(acc->client(), cli);
  {
    // The lock is held for this block alone and released before the host's events are read.
    MutexLock l(acc->store().mu);
    auto& t = acc->store().thread("100002");
    ASSERT_EQ(t.Msgs.size(), 1u);
    EXPECT_EQ(t.Unread, 0) << "the first table is applied quietly";
  }
  for (const auto& ev : host.eventsSoFar()) EXPECT_NE(ev["type"], "message");
}

// Cookies the platform refreshed are kept only as far as a Cookie header can carry them.
TEST_F(ConnectionTest, RefreshedCookiesWithControlCharactersAreNotKept) {
  // Line breaks stand once in a value and once in a name, so both sides of a cookie are checked.
  // The two bad entries are dropped and the other three are kept.
  platform->setCookiesAfterConnect({{"c_user", "100001"},
                                    {"xs", "rotated"},
                                    {"datr", "d"},
                                    {"extra", "a\r\nX-Evil: 1"},
                                    {"bad\r\nname", "v"}});
  acc->Start();
  // Waits on xs because it differs from the saved session, x1 against rotated; the user and datr
  // values are the same before and after.
  ASSERT_TRUE(eventually([&] {
    auto c = acc->session().Cookies;
    return c && c->count("xs") && c->at("xs") == "rotated";
  }));
  EXPECT_EQ(acc->session().Cookies,
            (CookieTable{{"c_user", "100001"}, {"xs", "rotated"}, {"datr", "d"}}));
}

TEST_F(ConnectionTest, LiveEventsDriveTheAccount) {
  platform->setCookiesAfterConnect({{"c_user", "100001"}, {"xs", "rotated"}, {"datr", "d"}});
  acc->Start();
  // The client does not exist until the attempt has created it, so the pointer is tested before
  // its connects are read.
  ASSERT_TRUE(eventually([&] { return platform->client(0) && platform->client(0)->connects(); }));
  auto cli = platform->client(0);
  ASSERT_TRUE(eventually([&] { return acc->session().Cookies->at("xs") == "rotated"; }))
      << "the refreshed cookies become the session's";

  // Events are handled within the call to fire, so the state can be compared at once without
  // polling.
  cli->fire(MetaConnected{});
  EXPECT_EQ(acc->state(), "connected");
  cli->fire(MetaDisconnected{});
  EXPECT_EQ(acc->state(), "connecting");
  EXPECT_EQ(acc->Status()["error"], "Mất kết nối, đang nối lại");
  cli->fire(MetaReconnected{});
  EXPECT_EQ(acc->state(), "connected");
  EXPECT_EQ(acc->Status()["error"], nullptr);

  cli->fire(MetaTable{newMessage(100002, "m9", "tin mới")});
  // The recorded events show the whole sequence, including the first connecting from the start,
  // which reading the final state would not.
  std::vector<std::string> states;
  // Stays null if no message event was sent, and the object check below then stops the test before
  // the fields are read.
  json message;
  for (const auto& ev : host.eventsSoFar()) {
    if (ev["type"] == "messenger_status") states.push_back(ev["state"]);
    if (ev["type"] == "message") message = ev;
  }
  EXPECT_EQ(states,
            (std::vector<std::string>{"connecting", "connected", "connecting", "connected"}));
  ASSERT_TRUE(message.is_object());
  EXPECT_EQ(message["acc"], "n1");
  EXPECT_EQ(message["chat_id"], "fb:100002");
  EXPECT_EQ(message["text"], "tin mới");
  MutexLock l(acc->store().mu);
  // The same kind of table left the count at 0 when handed over at the start; arriving live, it
  // counts as unread.
  EXPECT_EQ(acc->store().thread("100002").Unread, 1);
}

TEST_F(ConnectionTest, PermanentErrorRestartsFiveSecondsLater) {
  acc->Start();
  ASSERT_TRUE(eventually([&] { return platform->client(0) && platform->client(0)->connects(); }));
  auto first = platform->client(0);
  // Clears the waits that connecting starts, so the single waiter seen later must be the restart.
  connectedAndSettled(*first);
  first->fire(MetaPermanentError{connRefused()});
  EXPECT_EQ(acc->state(), "error");
  EXPECT_EQ(acc->Status()["error"], "Messenger ngắt kết nối, đang thử lại");
  // The client is disconnected by a task after the event returns, so this is polled while the
  // state was not.
  ASSERT_TRUE(eventually([&] { return first->disconnects() == 1; }));
  EXPECT_FALSE(first->hasHandler());
  ASSERT_TRUE(clock.awaitWaiters(1));
  EXPECT_TRUE(noTaskRuns()) << "the restart waits on a thread";
  clock.advance(4999ms);
  // The timer is still pending after 4999 ms; the next millisecond completes the five seconds.
  ASSERT_TRUE(clock.awaitWaiters(1));
  EXPECT_EQ(platform->clients().size(), 1u);
  clock.advance(1ms);
  // A restart creates a second client instead of connecting the first one again.
  ASSERT_TRUE(eventually([&] { return platform->clients().size() == 2; }));
  ASSERT_TRUE(loadsReach(2)) << "a restart loads the inbox afresh";
}

TEST_F(ConnectionTest, RestartIsCalledOffByAPauseDuringItsWait) {
  acc->Start();
  ASSERT_TRUE(eventually([&] { return platform->client(0) && platform->client(0)->connects(); }));
  connectedAndSettled(*platform->client(0));
  platform->client(0)->fire(MetaPermanentError{connRefused()});
  ASSERT_TRUE(clock.awaitWaiters(1));
  acc->Pause();
  // Twice the restart's wait, so a timer that survived the pause would have fired and created a
  // client.
  clock.advance(10s);
  EXPECT_FALSE(somethingWaits());
  EXPECT_EQ(platform->clients().size(), 1u);
  EXPECT_EQ(acc->state(), "paused");
}

TEST_F(ConnectionTest, PermanentCheckpointIsNotRestarted) {
  acc->Start();
  ASSERT_TRUE(eventually([&] { return platform->client(0) && platform->client(0)->connects(); }));
  connectedAndSettled(*platform->client(0));
  platform->client(0)->fire(
      MetaPermanentError{Error("cp", ErrKind::kCheckpoint, 0, "https://m.example/cp")});
  EXPECT_EQ(acc->state(), "checkpoint");
  EXPECT_EQ(acc->Status()["open_url"], "https://m.example/cp");
  // No restart is pending, unlike after a lost connection, so the clock need not be moved to see
  // that none comes.
  EXPECT_FALSE(somethingWaits());
  EXPECT_EQ(platform->clients().size(), 1u);
}

TEST_F(ConnectionTest, EventsOfAStoppedOrReplacedClientReachNobody) {
  acc->Start();
  ASSERT_TRUE(eventually([&] { return platform->client(0) && platform->client(0)->connects(); }));
  auto first = platform->client(0);
  // Started again without a stop, so the replacement itself has to disconnect the first client.
  acc->Start();  // a new run replaces the first
  ASSERT_TRUE(eventually([&] { return platform->client(1) && platform->client(1)->connects(); }));
  auto second = platform->client(1);
  acc->Stop();
  for (const auto& cli : {first, second}) {
    EXPECT_EQ(cli->disconnects(), 1);
    // A false result means that no handler took the event. The table carries a new thread, so one
    // that slipped through would also show in the thread count.
    EXPECT_FALSE(cli->fire(MetaTable{newMessage(100002, "late", "muộn")}));
    EXPECT_FALSE(cli->fire(MetaConnected{}));
  }
  EXPECT_EQ(threadCount(), 0u);
  EXPECT_NE(acc->state(), "connected");
  EXPECT_EQ(acc->client(), nullptr);
}

TEST_F(ConnectionTest, ThreadTopUpAfterReady) {
  struct Case {
    const char* name;
    int stored;                                           // threads before connecting
    std::vector<Result<std::optional<SyncTable>>> pages;  // what the platform answers
    int calls;                                            // pages asked for
    size_t after;                                         // threads at the end
  };
  std::vector<Case> cases;
  // With 150 threads no page is asked for. Four pages of ten are queued for the second case but
  // three are taken, giving 30. The repeated page leaves the count at 10 and ends the third case
  // after two calls.
  cases.push_back({"enough threads already", 150, {}, 0, 150});
  cases.push_back({"three pages at most", 0, {}, 3, 30});
  // The pages start at 2000, 2010, 2020 and 2030, so no two share a key and each one taken adds
  // ten.
  for (int i = 0; i < 4; ++i) cases.back().pages.push_back(page(threads(2000 + i * 10, 10)));
  cases.push_back({"a page adding nothing stops", 0, {}, 2, 10});
  cases.back().pages.push_back(page(threads(3000, 10)));
  cases.back().pages.push_back(page(threads(3000, 10)));
  cases.push_back({"an error stops", 0, {}, 1, 0});
  cases.back().pages.push_back(connRefused());
  cases.push_back({"no more threads stops", 0, {}, 1, 0});
  cases.back().pages.push_back(std::optional<SyncTable>());

  // Not const, since the queued pages are moved out of the case.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    acc->Stop();
    // The last case's attempt may still be on its way out, using its client, whose platform
    // goes below.
    ASSERT_TRUE(noTaskRuns());
    {
      MutexLock l(acc->store().mu);
      // The account and its store are shared by the cases; threads left from the last one would
      // count towards this one's total.
      acc->store().Threads.clear();
    }
    platform = std::make_shared<test::ScriptedPlatform>();
    host.useMessenger(platform);
    // The stored threads arrive with the first inbox load. Their keys start at 5000, clear of
    // those used by the pages.
    platform->pushInbox(test::ScriptedPlatform::page(100001, "A", threads(5000, c.stored)));
    for (auto& p : c.pages) platform->pushMoreThreads(std::move(p));
    acc->Start();
    ASSERT_TRUE(eventually([&] { return platform->client(0) && platform->client(0)->connects(); }));
    platform->client(0)->fire(MetaConnected{});
    ASSERT_TRUE(eventually([&] { return platform->moreThreadCalls() == c.calls; }));
    ASSERT_TRUE(eventually([&] { return threadCount() == c.after; }));
  }
}

TEST_F(ConnectionTest, NoTopUpWhenReadyComesAfterAMinute) {
  acc->Start();
  ASSERT_TRUE(eventually([&] { return platform->client(0) && platform->client(0)->connects(); }));
  ASSERT_TRUE(clock.awaitWaiters(1));  // the top-up waits for the connection
  // The connected event has not been fired yet, so this uses up the whole time the top-up is
  // willing to wait.
  clock.advance(60s);
  EXPECT_FALSE(somethingWaits());
  // Once the top-up has said it gives up, a late connection can't change its mind.
  ASSERT_TRUE(eventually([&] { return host.log.count({"Bỏ qua bổ sung danh sách chat"}) == 1; }));
  // Queued so that a top-up that still ran would have something to fetch; the call count must stay
  // at zero.
  platform->pushMoreThreads(page(threads(2000, 10)));
  platform->client(0)->fire(MetaConnected{});
  // Giving up on the top-up does not affect the connection, which is still accepted when it comes
  // late.
  EXPECT_EQ(acc->state(), "connected");
  EXPECT_EQ(platform->moreThreadCalls(), 0);
}

}  // namespace
}  // namespace mx
