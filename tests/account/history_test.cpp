// The background backfill after a connection: which chats it deepens and how far, its waits, and
// its spacing per account.
#include <gtest/gtest.h>

#include <map>

#include "tests/account/followup_fixture.h"

namespace mx {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::kDay;

class HistoryTest : public test::FollowUpTest {
 protected:
  // The backfill's requests: every open-thread task and every fetch with a reference message
  // (the catch-up's fetches have none), as the chats' keys in order.
  std::vector<int64_t> historyRequests() const {
    std::vector<int64_t> keys;
    for (const auto& t : platform->tasksRun()) {
      if (const auto* o = std::get_if<OpenThreadTask>(&t)) keys.push_back(o->threadKey);
      if (const auto* f = std::get_if<FetchMessagesTask>(&t); f && !f->referenceMessageId.empty()) {
        keys.push_back(f->threadKey);
      }
    }
    return keys;
  }

  // Fires the connected event of a fresh start; returns once the catch-up and the backfill wait.
  void connect(test::ScriptedClient& cli) {
    cli.fire(MetaConnected{});
    ASSERT_TRUE(eventually([&] { return platform->moreThreadCalls() >= 1; }));
    ASSERT_TRUE(clock.awaitWaiters(2));
  }
};

TEST_F(HistoryTest, DeepensTheRecentChatsWithinTheLimits) {
  struct Chat {
    int64_t key;
    int64_t age;  // seconds since its last activity; over 3 days keeps the catch-up away
    int stored = 0;
    int64_t oldestAge = 0;  // of the stored messages, which are a second apart
    bool group = false;
    bool secure = false;
    bool noMore = false;
    int service = 0;  // older messages the service holds beyond the stored ones
  };
  struct Case {
    const char* name;
    std::vector<Chat> chats;
    std::vector<std::pair<int64_t, int>> visits;  // chat key, requests; in order
    size_t listed;                                // chats in the work list
    int pages;
  };
  std::vector<Chat> forty;
  std::vector<std::pair<int64_t, int>> thirtyNewest;
  for (int i = 0; i < 40; ++i) {
    int j = (i * 13) % 40;  // stored in an order unrelated to their activity
    forty.push_back({200000 + j, 4 * kDay + j * 3600});
  }
  for (int j = 0; j < 30; ++j) thirtyNewest.push_back({200000 + j, 1});

  const std::vector<Case> cases = {
      {"a chat last active 31 days ago is left alone",
       {{100002, 31 * kDay}, {100003, 29 * kDay}},
       {{100003, 1}},
       1,
       0},
      {"full chats get no page",
       {{100002, 5 * kDay, 280, 6 * kDay},
        {100003, 6 * kDay, 279, 7 * kDay},
        {100004, 7 * kDay, 130, 8 * kDay, true},
        {100005, 8 * kDay, 129, 9 * kDay, true},
        {100006, 9 * kDay, 270, 10 * kDay, false, false, false, 100}},
       {{100003, 1}, {100005, 1}, {100006, 1}},
       5,
       1},
      {"history that reaches past the cut-off is deep enough",
       {{100002, 5 * kDay, 3, 31 * kDay},
        {100003, 6 * kDay, 3, 29 * kDay},
        {100004, 30 * kDay - 600, 0, 0, false, false, false, 100}},
       {{100003, 1}, {100004, 1}},
       3,
       1},
      {"secure chats and chats without more history are skipped",
       {{100002, 5 * kDay, 0, 0, false, true},
        {100003, 6 * kDay, 0, 0, false, false, true},
        {100004, 7 * kDay}},
       {{100004, 1}},
       1,
       0},
      {"six pages per chat at most",
       {{100002, 4 * kDay, 0, 0, false, false, false, 500}, {100003, 5 * kDay}},
       {{100002, 6}, {100003, 1}},
       2,
       6},
      {"of forty chats the thirty most recent, most recent first", forty, thirtyNewest, 30, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open("deep" + std::to_string(n++));
    auto service = std::make_shared<test::FakeHistory>();
    {
      Store& st = acc->store();
      MutexLock l(st.mu);
      for (const auto& chat : c.chats) {
        std::string tid = std::to_string(chat.key);
        int64_t date = now() - chat.age;
        Thread& t = seed(st, tid, date);
        t.Group = chat.group;
        t.NoMore = chat.noMore;
        if (chat.secure) {
          // A secure chat filed under its own id, with an ordinary thread the backfill could ask.
          t.E2EE = true;
          t.FBKey = std::to_string(chat.key + 50000);
          st.Hybrid[t.FBKey] = tid;
        }
        int64_t oldest = now() - chat.oldestAge;
        for (int i = 0; i < chat.stored; ++i) {
          t.Msgs.push_back(test::storedMsg("m" + std::to_string(i), oldest + i));
        }
        service->add(chat.key, chat.service, chat.stored ? oldest - 60 : date);
      }
    }
    platform->setTasksFn([service](const ContextPtr&, const std::vector<MessengerTask>& tasks) {
      return service->answer(tasks);
    });
    auto cli = start();
    connect(*cli);
    runUntilQuiet();
    std::string id = acc->ID;
    acc.reset();

    std::vector<std::pair<int64_t, int>> visits;
    for (int64_t key : historyRequests()) {
      if (visits.empty() || visits.back().first != key) visits.push_back({key, 0});
      ++visits.back().second;
    }
    EXPECT_EQ(visits, c.visits);
    EXPECT_EQ(
        host.log.count({"Đã lấy lịch sử tin gần đây", "acc=" + id,
                        "chats=" + std::to_string(c.listed) + " pages=" + std::to_string(c.pages)}),
        1u);
  }
}

TEST_F(HistoryTest, WaitsBeforeStartingBetweenPagesAndBetweenChats) {
  open("waits");
  auto service = std::make_shared<test::FakeHistory>();
  {
    Store& st = acc->store();
    MutexLock l(st.mu);
    seed(st, "100002", now() - 4 * kDay);
    seed(st, "100003", now() - 5 * kDay);
  }
  service->add(100002, 20, now() - 4 * kDay);  // one page, then nothing
  platform->setTasksFn([service](const ContextPtr&, const std::vector<MessengerTask>& tasks) {
    return service->answer(tasks);
  });
  auto cli = start();
  connect(*cli);
  // Moves the clock and returns once the backfill waits again.
  auto step = [&](std::chrono::milliseconds d) { advanceAndSettle(d); };

  step(25s - 1ms);
  EXPECT_TRUE(historyRequests().empty()) << "started before 25 s";
  step(1ms);
  EXPECT_EQ(historyRequests().size(), 1u);

  // The clock now stands where the backfill armed its pause, and each step below stops at a
  // timer's time: every pause is measured from the request before it.
  auto pause = [&] {
    auto due = clock.nextTimer();
    EXPECT_TRUE(due);
    return std::chrono::duration_cast<std::chrono::milliseconds>(due.value_or(clock.steadyNow()) -
                                                                 clock.steadyNow());
  };
  // After a page: at least 1.5 s, under 3 s.
  auto wait = pause();
  EXPECT_GE(wait, 1500ms);
  EXPECT_LT(wait, 3000ms);
  step(wait - 1ms);
  EXPECT_EQ(historyRequests().size(), 1u) << "asked before the pause after a page";
  step(1ms);
  EXPECT_EQ(historyRequests().size(), 2u);

  // That request brought nothing: the chat is done, and the next one follows 2 s later.
  EXPECT_EQ(pause(), 2000ms) << "the pause after a chat";
  step(1999ms);
  EXPECT_EQ(historyRequests().size(), 2u) << "the pause after a chat was under 2 s";
  step(1ms);
  EXPECT_EQ(historyRequests(), (std::vector<int64_t>{100002, 100002, 100003}));
}

TEST_F(HistoryTest, StoppingTheAccountEndsIt) {
  open("stop");
  auto service = std::make_shared<test::FakeHistory>();
  {
    Store& st = acc->store();
    MutexLock l(st.mu);
    seed(st, "100002", now() - 4 * kDay);
    seed(st, "100003", now() - 5 * kDay);
  }
  service->add(100002, 200, now() - 4 * kDay);
  platform->setTasksFn([service](const ContextPtr&, const std::vector<MessengerTask>& tasks) {
    return service->answer(tasks);
  });
  auto cli = start();
  connect(*cli);
  clock.advance(25s);
  ASSERT_TRUE(eventually([&] { return historyRequests().size() == 1; }));
  ASSERT_TRUE(clock.awaitWaiters(1));
  acc->Stop();
  EXPECT_TRUE(clock.awaitNoWaiters()) << "the pause outlived the stop";
  std::string id = acc->ID;
  acc.reset();
  EXPECT_EQ(historyRequests().size(), 1u);
  EXPECT_EQ(host.log.count({"Đã lấy lịch sử tin gần đây", "acc=" + id}), 0u);
}

TEST_F(HistoryTest, OnceInSixHoursPerAccount) {
  struct Case {
    const char* name;
    std::chrono::milliseconds gap;  // between the two connected events
    bool restart;                   // the second comes from a new run, not a reconnect
    bool second;                    // whether a second backfill runs
  };
  const std::vector<Case> cases = {
      {"reconnect after 5 h 59 min", 5h + 59min, false, false},
      {"reconnect after 6 h", 6h, false, true},
      {"stop and start after 1 h", 1h, true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open("six" + std::to_string(n++));
    {
      Store& st = acc->store();
      MutexLock l(st.mu);
      seed(st, "100002", now() - 4 * kDay);
    }
    // A failing fetch leaves the chat open, so every backfill asks for it again.
    platform->setTasksFn([](const ContextPtr&, const std::vector<MessengerTask>&) {
      return Result<std::optional<SyncTable>>(Error("service unavailable", ErrKind::kNetwork));
    });
    auto cli = start();
    connect(*cli);
    runUntilQuiet();
    ASSERT_EQ(historyRequests().size(), 1u);

    clock.advance(c.gap);
    if (c.restart) {
      acc->Stop();
      cli = start();
      int calls = platform->moreThreadCalls();
      cli->fire(MetaConnected{});
      ASSERT_TRUE(eventually([&] { return platform->moreThreadCalls() > calls; }));
    } else {
      cli->fire(MetaReconnected{});
    }
    runUntilQuiet();
    EXPECT_EQ(historyRequests().size(), c.second ? 2u : 1u);
  }
}

}  // namespace
}  // namespace mx
