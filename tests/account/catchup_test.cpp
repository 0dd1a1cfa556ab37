// The catch-up after a connection (which chats, what it announces, its spacing and when it gives
// up) and the fetch of one older page (its reference, the end of a chat's history, failures).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/account/followup_fixture.h"

namespace mx {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::eventually;
using test::kDay;

// Drives a catch-up step by step on a clock that moves only when the test moves it. Before an
// advance the helper waits for the expected number of waiters on that clock, so the time can't
// pass before the code under test has begun its wait.
class CatchUpTest : public test::FollowUpTest {
 protected:
  // The catch-up's requests: newest page of a chat, no reference message.
  std::vector<FetchMessagesTask> catchUpFetches() const {
    std::vector<FetchMessagesTask> out;
    for (const auto& f : tasksOf<FetchMessagesTask>()) {
      if (f.referenceMessageId.empty()) out.push_back(f);
    }
    return out;
  }

  // The "message" events of the account open now.
  std::vector<json> messageEvents() const {
    std::vector<json> out;
    for (const auto& ev : host.eventsSoFar()) {
      if (ev["type"] == "message" && ev["acc"] == acc->ID) out.push_back(ev);
    }
    return out;
  }

  // Fires the first connected event of a fresh start and plays the clock through a catch-up
  // that gets a page for each of n chats. Returns with the catch-up in its pause after the last
  // page, everything it announces emitted; fetchedAt gets the clock's Unix ms at each request.
  void connectAndCatchUp(test::ScriptedClient& cli, size_t n,
                         std::vector<int64_t>* fetchedAt = nullptr) {
    cli.fire(MetaConnected{});
    // The thread top-up has left its wait: what waits now is the catch-up and the backfill.
    ASSERT_TRUE(eventually([&] { return platform->moreThreadCalls() >= 1; }));
    ASSERT_TRUE(clock.awaitWaiters(2));
    clock.advance(4s);
    // After request i + 1 the count of two waiters shows that the catch-up has dealt with the page
    // and waits again beside the backfill. With n = 2 the clock moves 4 s before the first request
    // and 300 ms before the second, then stands still: the last pause is left for the caller to
    // end.
    for (size_t i = 0; i < n; ++i) {
      ASSERT_TRUE(eventually([&] { return catchUpFetches().size() == i + 1; }))
          << "request " << i + 1 << " of " << n;
      if (fetchedAt) fetchedAt->push_back(clock.unixMillis());
      ASSERT_TRUE(clock.awaitWaiters(2));
      if (i + 1 < n) clock.advance(300ms);
    }
  }
};

TEST_F(CatchUpTest, TakesTheNewestOrdinaryChatsOfTheLastThreeDays) {
  struct Chat {
    std::string tid;
    int64_t age;  // seconds from its last activity to the catch-up, 4 s after the connection
    bool secure = false;
    std::string fbKey = {};
  };
  struct Case {
    const char* name;
    std::vector<Chat> chats;
    std::optional<std::string> cursor;
    std::vector<int64_t> keys;  // requested, in order
  };
  std::vector<Chat> fifteen;
  std::vector<int64_t> tenNewest;
  for (int i = 0; i < 15; ++i) {
    // Stored in an order unrelated to their activity.
    int j = (i * 7) % 15;
    // 7 and 15 have no common factor, so j takes each value from 0 to 14 once, in the order 0, 7,
    // 14, 6, 13 and so on. Chat 200000 + j was active j minutes before the catch-up, which makes j
    // = 0 to 9 the ten newest.
    fifteen.push_back({std::to_string(200000 + j), 60 * j});
  }
  for (int j = 0; j < 10; ++j) tenNewest.push_back(200000 + j);

  // In the first case the chat of exactly three days is still taken and the one of four days
  // isn't. The expected keys are in order of activity, newest first, whatever the order of
  // seeding. In the last case the secure 900001 drops out although it is mapped to a number, and
  // "abc" and "0" give no key to ask for.
  const std::vector<Case> cases = {
      {"three days is the window",
       {{"100002", 4 * kDay}, {"100003", 3 * kDay}, {"100004", 3600}},
       "cursor-17",
       {100004, 100003}},
      {"ten newest of fifteen active today", fifteen, std::nullopt, tenNewest},
      {"secure chats and keys that aren't numbers are left out; a mapped key is used",
       {{"900001", 10, true, "100005"},
        {"100006", 20, false, "100007"},
        {"abc", 30},
        {"0", 35},
        {"100008", 40}},
       std::nullopt,
       {100007, 100008}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open("sel" + std::to_string(n++));
    platform->setCursor(c.cursor);
    {
      Store& st = acc->store();
      MutexLock l(st.mu);
      for (const auto& chat : c.chats) {
        // The choice is made 4 s after the connection, so the date is set 4 s ahead to give the
        // chat its exact age at that moment. For 3 * kDay this puts it right on the edge of the
        // window; without the 4 s it would already be past it.
        Thread& t = seed(st, chat.tid, now() + 4 - chat.age);
        t.E2EE = chat.secure;
        t.FBKey = chat.fbKey;
      }
    }
    auto cli = start();
    std::vector<int64_t> fetchedAt;
    connectAndCatchUp(*cli, c.keys.size(), &fetchedAt);
    std::string id = acc->ID;
    // The id is copied first because acc can't be read after the reset. The reset also joins the
    // catch-up, so its summary line is in the log and no further request can come before the
    // checks below.
    acc.reset();

    auto fetches = catchUpFetches();
    ASSERT_EQ(fetches.size(), c.keys.size());
    for (size_t i = 0; i < fetches.size(); ++i) {
      EXPECT_EQ(fetches[i].threadKey, c.keys[i]) << "request " << i;
      EXPECT_EQ(fetches[i].referenceTimeMs, fetchedAt[i]);
      EXPECT_EQ(fetches[i].syncGroup, 1);
      EXPECT_EQ(fetches[i].cursor, c.cursor.value_or(""));
      EXPECT_EQ(fetches[i].direction, 0);
    }
    EXPECT_TRUE(tasksOf<OpenThreadTask>().empty());
    EXPECT_EQ(host.log.count({"Bù tin Messenger sau khi kết nối", "acc=" + id,
                              "chats=" + std::to_string(c.keys.size()) + " added=0"}),
              1u);
  }
}

TEST_F(CatchUpTest, AnnouncesWhatIsNewAndRecent) {
  constexpr int64_t kThread = 100002;
  struct Row {
    std::string id;
    int64_t offset;  // seconds after the chat's last known activity
    bool own = false;
  };
  struct Case {
    const char* name;
    std::vector<Row> page;
    std::vector<std::string> announced;
    int unread;
    size_t stored;
  };
  // Each chat starts with 2 unread and one stored message. The limit is 60 s before the last known
  // activity, that second included: older rows are stored but not announced and leave the count
  // alone. In the last case n1 at -90 stays silent, the own message n2 sets the count to 0 and n3
  // raises it to 1, while all three are stored beside old1.
  const std::vector<Case> cases = {
      {"incoming, 30 s before the last activity", {{"n1", -30}}, {"n1"}, 3, 2},
      {"incoming, exactly 60 s before", {{"n1", -60}}, {"n1"}, 3, 2},
      {"incoming, 2 min before: stored silently", {{"n1", -120}}, {}, 2, 2},
      {"own message: the chat is read", {{"n1", 5, true}}, {"n1"}, 0, 2},
      {"only what the chat holds already", {{"old1", 0}}, {}, 2, 1},
      {"several, oldest first", {{"n3", 20}, {"n2", 10, true}, {"n1", -90}}, {"n2", "n3"}, 1, 4},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open("ann" + std::to_string(n++));
    const int64_t last = now() - 600;
    {
      Store& st = acc->store();
      MutexLock l(st.mu);
      Thread& t = seed(st, std::to_string(kThread), last);
      t.Unread = 2;
      t.ReadTS = (last - 3600) * 1000;
      t.Msgs.push_back(test::storedMsg("old1", last));
    }
    std::vector<SyncMessage> rows;
    for (const auto& r : c.page) {
      rows.push_back(
          test::syncMessage(kThread, r.id, r.own ? test::kOwnUID : kThread, last + r.offset));
    }
    platform->pushTasks(std::optional<SyncTable>(test::historyPage(kThread, rows)));
    auto cli = start();
    connectAndCatchUp(*cli, 1);

    std::vector<std::string> ids;
    for (const auto& ev : messageEvents()) {
      ids.push_back(ev["id"]);
      EXPECT_EQ(ev["chat_id"], "fb:100002");
    }
    EXPECT_EQ(ids, c.announced);
    MutexLock l(acc->store().mu);
    const Thread& t = acc->store().thread(std::to_string(kThread));
    EXPECT_EQ(t.Unread, c.unread);
    EXPECT_EQ(t.Msgs.size(), c.stored);
    EXPECT_EQ(t.ReadTS, (last - 3600) * 1000) << "the catch-up never moves the read mark";
  }
}

// The connection's first table holds whatever came while the service was stopped: what it
// brings to a chat the store knew is announced by the same rule as the catch-up's own pages.
TEST_F(CatchUpTest, TheFirstTableAnnouncesWhatCameWhileAway) {
  constexpr int64_t kKnown = 100002, kNew = 100003;
  const int64_t last = now() - 3 * 3600;
  open("first");
  {
    Store& st = acc->store();
    MutexLock l(st.mu);
    Thread& t = seed(st, std::to_string(kKnown), last);
    t.Unread = 1;
    t.Msgs.push_back(test::storedMsg("old1", last));
  }
  InboxPage inbox;
  inbox.user.id = test::kOwnUID;
  // hist, 120 s before the last activity, is stored silently, old1 is a duplicate, and away1 and
  // away2 are news. That gives 4 messages in the chat and an unread count of 1 + 2 = 3.
  inbox.table = test::historyPage(kKnown, {test::syncMessage(kKnown, "hist", kKnown, last - 120),
                                           test::syncMessage(kKnown, "old1", kKnown, last),
                                           test::syncMessage(kKnown, "away1", kKnown, last + 600),
                                           test::syncMessage(kKnown, "away2", kKnown, last + 900)});
  // A chat the store never held brings its history: what is older than all the store knew is
  // nobody's news.
  auto fresh = test::historyPage(kNew, {test::syncMessage(kNew, "f1", kNew, last - 60)});
  // f1 lies 60 s before the last activity, an offset that is still announced in a chat the store
  // knew, so its silence here comes from the chat being new.
  inbox.table.historyPages.push_back(fresh.historyPages[0]);
  platform->pushInbox(inbox);
  // No connected event is fired and the clock stands still, so no catch-up runs: the events read
  // next come from the start alone.
  auto cli = start();

  std::vector<std::string> ids;
  for (const auto& ev : messageEvents()) ids.push_back(ev["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"away1", "away2"}));
  MutexLock l(acc->store().mu);
  const Thread& t = acc->store().thread(std::to_string(kKnown));
  EXPECT_EQ(t.Unread, 3);
  EXPECT_EQ(t.Msgs.size(), 4u);
}

TEST_F(CatchUpTest, SpacedTwoMinutesApartAcrossReconnectsAndRestarts) {
  constexpr std::chrono::milliseconds kSpacing = 2min;
  struct Case {
    const char* name;
    std::chrono::milliseconds gap;  // between the two connected events
    bool restart;                   // the second comes from a new run, not a reconnect
    bool second;                    // whether it catches up at once
  };
  const std::vector<Case> cases = {
      {"reconnect after 90 s", 90s, false, false},
      {"reconnect after 3 min", 180s, false, true},
      {"stop and start after 90 s", 90s, true, false},
      {"stop and start after 3 min", 180s, true, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open("gap" + std::to_string(n++));
    {
      Store& st = acc->store();
      MutexLock l(st.mu);
      // NoMore keeps the backfill from asking for this chat; the catch-up doesn't mind it.
      seed(st, "100002", now() - 60).NoMore = true;
    }
    auto cli = start();
    connectAndCatchUp(*cli, 1);
    // connectAndCatchUp has already used 4 s, so this puts the clock exactly c.gap after the first
    // connected event. It also ends the pause after the page and the backfill's wait.
    clock.advance(c.gap - 4s);
    // With nobody left waiting, a waiter counted from here on belongs to the second connection.
    ASSERT_TRUE(clock.awaitNoWaiters()) << "the first catch-up and the backfill are over";

    if (c.restart) {
      acc->Stop();
      cli = start();
      int calls = platform->moreThreadCalls();
      cli->fire(MetaConnected{});
      ASSERT_TRUE(eventually([&] { return platform->moreThreadCalls() > calls; }));
    } else {
      cli->fire(MetaReconnected{});
    }
    // One that comes too soon waits until two minutes have passed since the last, and is not
    // dropped; then it waits for the connection to settle like any. The backfill doesn't start
    // again within 6 hours.
    if (!c.second) {
      ASSERT_TRUE(clock.awaitWaiters(1, 2s));
      // For a gap of 90 s this moves the clock by 29 s, to 119 s after the first connection, and
      // the next second reaches the two minutes. The 4 s of settling start only then, so the
      // request comes at 124 s.
      clock.advance(kSpacing - c.gap - 1s);
      ASSERT_TRUE(clock.settle());
      EXPECT_EQ(catchUpFetches().size(), 1u) << "not before two minutes have passed";
      clock.advance(1s);
      ASSERT_TRUE(clock.settle());  // the put-off catch-up has left its wait
    }
    ASSERT_TRUE(clock.awaitWaiters(1, 2s));
    clock.advance(4s);
    EXPECT_TRUE(eventually([&] { return catchUpFetches().size() == 2; }));
    acc.reset();
    EXPECT_EQ(catchUpFetches().size(), 2u);
  }
}

TEST_F(CatchUpTest, AFailedChatDoesNotHoldUpTheNext) {
  open("fail");
  const int64_t last = now() - 100;
  {
    Store& st = acc->store();
    MutexLock l(st.mu);
    // The chat active last is asked first, so 100002 gets the first answer queued below, the
    // error, and 100003 gets the page.
    seed(st, "100002", last);
    seed(st, "100003", last - 10);
  }
  platform->pushTasks(Error("read timeout", ErrKind::kNetwork));
  platform->pushTasks(std::optional<SyncTable>(
      test::historyPage(100003, {test::syncMessage(100003, "n1", 100003, last)})));
  auto cli = start();
  cli->fire(MetaConnected{});
  ASSERT_TRUE(eventually([&] { return platform->moreThreadCalls() >= 1; }));
  ASSERT_TRUE(clock.awaitWaiters(2));
  clock.advance(4s);
  // No pause after a failure: the second request comes without the clock moving.
  ASSERT_TRUE(eventually([&] { return catchUpFetches().size() == 2; }));
  // The catch-up is now in the pause after the good page, so the message has been announced;
  // ending the pause lets it finish and write its summary.
  ASSERT_TRUE(clock.awaitWaiters(2));
  clock.advance(300ms);
  EXPECT_EQ(messageEvents().size(), 1u);
  acc.reset();

  EXPECT_EQ(host.log.count({"Bù tin lỗi", "err=\"read timeout\"", "thread=100002"}), 1u);
  // The number of chats includes the one that failed, while added counts only the new messages.
  EXPECT_EQ(host.log.count({"Bù tin Messenger sau khi kết nối", "chats=2 added=1"}), 1u);
}

TEST_F(CatchUpTest, EndsWhenTheClientChanges) {
  open("stop");
  {
    Store& st = acc->store();
    MutexLock l(st.mu);
    // Three chats are due, 60 s apart in activity, so two more requests would follow the first if
    // the stop didn't end the catch-up.
    for (int i = 0; i < 3; ++i) seed(st, std::to_string(100002 + i), now() - 60 * i);
  }
  auto cli = start();
  connectAndCatchUp(*cli, 1);
  // The stop ends the pause after the first page; the client is gone, so nothing follows.
  acc->Stop();
  // The clock has not moved since the last page, so only the stop can have ended the waits.
  EXPECT_TRUE(clock.awaitNoWaiters());
  acc.reset();
  EXPECT_EQ(catchUpFetches().size(), 1u);
  // The summary line belongs to a catch-up that ran to its end; one cut short leaves none.
  EXPECT_EQ(host.log.count({"Bù tin Messenger sau khi kết nối"}), 0u);
}

TEST_F(CatchUpTest, TheAccountsEndEndsTheSettlingWait) {
  open("end");
  {
    Store& st = acc->store();
    MutexLock l(st.mu);
    seed(st, "100002", now());
  }
  auto cli = start();
  cli->fire(MetaConnected{});
  ASSERT_TRUE(eventually([&] { return platform->moreThreadCalls() >= 1; }));
  ASSERT_TRUE(clock.awaitWaiters(2));
  acc.reset();  // joins the catch-up and the backfill without the clock moving
  // The account ended within the 4 s before the first request, so neither the catch-up nor the
  // backfill has asked for anything.
  EXPECT_TRUE(platform->tasksRun().empty());
}

// --- fetchOlder ---

class FetchOlderTest : public test::FollowUpTest {
 protected:
  bool fetchOlder(const std::string& tid) {
    return acc->fetchOlder(Context::background(clock), tid);
  }
  size_t requests() const { return platform->tasksRun().size(); }
};

TEST_F(FetchOlderTest, PagesBackFromTheOldestOrdinaryMessage) {
  struct Chat {
    std::string tid;
    bool secure = false;
    std::string fbKey = {};  // also mapped to the chat
    std::vector<Msg> msgs = {};
  };
  struct Case {
    const char* name;
    Chat chat;
    std::string asked;
    std::optional<MessengerTask> task;  // none: no request at all
  };
  using test::storedMsg;
  // An ordinary chat pages back from its oldest message that isn't encrypted: e1 at 1000 s is
  // passed over, and m2 at 2000 s gives the reference time 2'000'000 ms. Without such a message
  // the thread is opened instead. A secure chat is asked for by its ordinary key, and without one
  // nothing is sent.
  const std::vector<Case> cases = {
      {"the oldest message that isn't encrypted",
       {"100002",
        false,
        "",
        {storedMsg("e1", 1000, true), storedMsg("m2", 2000), storedMsg("m3", 3000)}},
       "100002",
       FetchMessagesTask{100002, 2'000'000, "m2", 1, "cur-1", 0}},
      {"an empty chat is opened", {"100003"}, "100003", OpenThreadTask{100003, 1}},
      {"a secure chat with only encrypted messages opens its ordinary thread",
       {"900001", true, "100004", {storedMsg("e1", 1000, true)}},
       "900001",
       OpenThreadTask{100004, 1}},
      {"a secure chat pages back from the ordinary messages it took over",
       {"900002", true, "100005", {storedMsg("m1", 1500), storedMsg("e2", 1600, true)}},
       "900002",
       FetchMessagesTask{100005, 1'500'000, "m1", 1, "cur-1", 0}},
      {"asked by the ordinary key of a secure chat",
       {"900003", true, "100006"},
       "100006",
       OpenThreadTask{100006, 1}},
      {"a secure chat without an ordinary thread", {"900004", true}, "900004", std::nullopt},
      {"an unknown chat", {"100007"}, "555", std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open("ref" + std::to_string(n++));
    platform->setCursor("cur-1");
    {
      Store& st = acc->store();
      MutexLock l(st.mu);
      Thread& t = seed(st, c.chat.tid, now());
      t.E2EE = c.chat.secure;
      t.FBKey = c.chat.fbKey;
      // The map leads from the ordinary key to the secure chat, so asking for 100006 finds the
      // chat stored as 900003.
      if (!c.chat.fbKey.empty()) st.Hybrid[c.chat.fbKey] = c.chat.tid;
      t.Msgs = c.chat.msgs;
    }
    std::optional<SteadyTime> deadline;
    platform->setTasksFn([&](const ContextPtr& ctx, const std::vector<MessengerTask>& tasks) {
      deadline = ctx->deadline();
      // Reads the key from whichever task came: the requires test keeps the lambda compiling for
      // task types without a threadKey, which give 0.
      int64_t key = std::visit(
          [](const auto& t) -> int64_t {
            if constexpr (requires { t.threadKey; }) return t.threadKey;
            return 0;
          },
          tasks.at(0));
      // The answer's message, dated 500 s, is older than anything stored in these cases, so each
      // answered call must return true.
      return Result<std::optional<SyncTable>>(std::optional<SyncTable>(
          test::historyPage(key, {test::syncMessage(key, "older", key, 500)})));
    });
    start();
    bool more = fetchOlder(c.asked);

    auto tasks = platform->tasksRun();
    if (!c.task) {
      EXPECT_FALSE(more);
      EXPECT_TRUE(tasks.empty());
      continue;
    }
    EXPECT_TRUE(more);
    ASSERT_EQ(tasks.size(), 1u);
    if (const auto* want = std::get_if<FetchMessagesTask>(&*c.task)) {
      const auto* got = std::get_if<FetchMessagesTask>(&tasks[0]);
      ASSERT_TRUE(got) << "not a fetch-messages task";
      EXPECT_EQ(got->threadKey, want->threadKey);
      EXPECT_EQ(got->referenceTimeMs, want->referenceTimeMs);
      EXPECT_EQ(got->referenceMessageId, want->referenceMessageId);
      EXPECT_EQ(got->syncGroup, want->syncGroup);
      EXPECT_EQ(got->cursor, want->cursor);
      EXPECT_EQ(got->direction, 0);
    } else {
      const auto* got = std::get_if<OpenThreadTask>(&tasks[0]);
      ASSERT_TRUE(got) << "not an open-thread task";
      EXPECT_EQ(got->threadKey, std::get<OpenThreadTask>(*c.task).threadKey);
      EXPECT_EQ(got->syncGroup, 1);
    }
    ASSERT_TRUE(deadline.has_value()) << "a request without a deadline";
    EXPECT_LE(*deadline, clock.steadyNow() + 15s);
  }
}

TEST_F(FetchOlderTest, AChatIsOverOnceAPageBringsNothingNew) {
  enum Answer { kKnown, kOlder, kNoTable, kFailure };
  struct Case {
    const char* name;
    std::vector<Answer> answers;  // of the requests, in order
    std::vector<bool> results;    // of the calls, in order
    size_t requests;
    bool noMore;
  };
  // There can be more calls than answers: once NoMore is set, a call returns false without a
  // request. In the third case the first call gets o1, the second only the known m1, and the third
  // asks nothing, which makes true, false, false with 2 requests. A failure also returns false but
  // leaves NoMore unset, so the next call asks again and gets o1.
  const std::vector<Case> cases = {
      {"a page of known messages", {kKnown}, {false, false}, 1, true},
      {"an answer without a table", {kNoTable}, {false, false}, 1, true},
      {"older messages, then none", {kOlder, kKnown}, {true, false, false}, 2, true},
      {"a failure leaves the chat open", {kFailure, kOlder}, {false, true}, 2, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open("end" + std::to_string(n++));
    {
      Store& st = acc->store();
      MutexLock l(st.mu);
      seed(st, "100002", now()).Msgs.push_back(test::storedMsg("m1", 2000));
    }
    int older = 0;
    for (Answer a : c.answers) {
      switch (a) {
        case kKnown:
          platform->pushTasks(std::optional<SyncTable>(
              test::historyPage(100002, {test::syncMessage(100002, "m1", 100002, 2000)})));
          break;
        case kOlder:
          // o1 is dated 1999 s, one second before the stored m1, so it is new to the chat.
          ++older;
          platform->pushTasks(std::optional<SyncTable>(test::historyPage(
              100002,
              {test::syncMessage(100002, "o" + std::to_string(older), 100002, 2000 - older)})));
          break;
        case kNoTable:
          // An empty optional is a successful answer without a table, which ends the chat's
          // history, unlike the error below.
          platform->pushTasks(std::optional<SyncTable>());
          break;
        case kFailure:
          platform->pushTasks(Error("connection reset", ErrKind::kNetwork));
          break;
      }
    }
    start();
    std::vector<bool> results;
    for (size_t i = 0; i < c.results.size(); ++i) results.push_back(fetchOlder("100002"));
    EXPECT_EQ(results, c.results);
    EXPECT_EQ(requests(), c.requests);
    {
      MutexLock l(acc->store().mu);
      EXPECT_EQ(acc->store().thread("100002").NoMore, c.noMore);
    }
    std::string id = acc->ID;
    acc.reset();
    bool failed = std::count(c.answers.begin(), c.answers.end(), kFailure) > 0;
    EXPECT_EQ(host.log.count({"Không tải được tin cũ", "acc=" + id, "connection reset"}),
              failed ? 1u : 0u);
  }
}

TEST_F(FetchOlderTest, APageMergesInDateOrderWithoutDuplicates) {
  open("merge");
  {
    Store& st = acc->store();
    MutexLock l(st.mu);
    Thread& t = seed(st, "100002", now());
    t.Msgs = {test::storedMsg("m2", 2000), test::storedMsg("m3", 3000)};
  }
  // The page comes newest first and overlaps the store: m3 is there already, m1 goes to the front,
  // and m4, newer than anything held, goes to the end.
  platform->pushTasks(std::optional<SyncTable>(test::historyPage(
      100002,
      {test::syncMessage(100002, "m4", 100002, 4000), test::syncMessage(100002, "m3", 100002, 3000),
       test::syncMessage(100002, "m1", 100002, 1000)})));
  start();
  EXPECT_TRUE(fetchOlder("100002"));
  MutexLock l(acc->store().mu);
  std::vector<std::string> ids;
  for (const auto& m : acc->store().thread("100002").Msgs) ids.push_back(std::string(m.id()));
  EXPECT_EQ(ids, (std::vector<std::string>{"m1", "m2", "m3", "m4"}));
}

TEST_F(FetchOlderTest, NothingWithoutAClient) {
  open("idle");
  {
    Store& st = acc->store();
    MutexLock l(st.mu);
    seed(st, "100002", now());
  }
  // The chat is in the store, so the missing start is the only reason for the false result and the
  // absence of requests.
  EXPECT_FALSE(fetchOlder("100002"));
  EXPECT_TRUE(platform->tasksRun().empty());
}

}  // namespace
}  // namespace mx
