// Chat names on a scripted platform and a fake clock: the look-up record's spacing, the rename
// event, the learning task's attempts and ends, the repair after the thread top-up, and many
// learning tasks waiting on timers rather than threads.
#include "account/name_lookup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "account/account.h"
#include "store/store.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_account_host.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scripted_messenger.h"
#include "tests/support/temp_dir.h"

namespace mx {

using namespace std::chrono_literals;
using nlohmann::json;
using test::eventually;

namespace {

using TasksAnswer = Result<std::optional<SyncTable>>;

// A successful answer that carries no table at all. It is kept apart from emptyTable() because the
// look-up record treats the two differently: after this one the chat may be asked about again
// within 50 s, after an empty table only within 31 minutes.
TasksAnswer noTable() { return std::optional<SyncTable>(); }
TasksAnswer emptyTable() { return std::optional<SyncTable>(SyncTable{}); }
TasksAnswer failure() { return Error("dial tcp: connection refused", ErrKind::kNetwork); }
// The answer holds a single contact row. The id is the caller's choice and need not be the one
// asked about, which is how the "someone else" case is built.
TasksAnswer person(int64_t id, std::string name, std::string picture = "") {
  SyncTable t;
  t.contactReplaces.push_back({id, std::move(name), std::move(picture)});
  return std::optional<SyncTable>(std::move(t));
}

}  // namespace

class NamesTest : public ::testing::Test {
 protected:
  // The look-up records and learning tasks live outside any account, so they are cleared before
  // each test. The clock and the platform must be on the host before running() creates an account
  // from it. The default script answers without a table, so a look-up with no answer of its own
  // names nobody.
  NamesTest() {
    names::resetForTests();
    host.useClock(clock);
    host.useMessenger(platform);
    platform->setTasksFn(
        [](const ContextPtr&, const std::vector<MessengerTask>&) { return noTable(); });
    acc = running("n1");
  }
  // The account goes first so that its tasks have ended before the shared state is cleared. Left
  // to the member's own destruction, it would outlive the reset and could still touch that state.
  ~NamesTest() override {
    acc.reset();
    names::resetForTests();
  }

  // An account with a session whose run has connected, once its top-up has given up waiting
  // for the connection to be ready (so nothing of it waits on the clock any more).
  std::shared_ptr<Account> running(const std::string& id) {
    // The order matters: the top-up has to be asleep on the clock before the 60 s pass, or they
    // would not wake it. Each call moves the clock shared by all accounts, so timers armed earlier
    // may fire here.
    auto a = stopped(id);
    a->Start();
    EXPECT_TRUE(eventually([&] { return a->client() != nullptr; }));
    EXPECT_TRUE(clock.awaitWaiters(1));
    clock.advance(60s);
    EXPECT_TRUE(idle(*a));
    return a;
  }
  std::shared_ptr<Account> stopped(const std::string& id) {
    Session s;
    s.Cookies = CookieTable{{"c_user", "100001"}, {"xs", "x1"}, {"datr", "d"}};
    s.UID = 100001;
    // The session file is written before the account is created, so it is there to be loaded. The
    // account is not started and therefore has no client.
    std::filesystem::create_directories(host.accountDir(id));
    std::ofstream(host.accountDir(id) / "session.json") << encodeSession(s);
    return Account::newAccount(host, id);
  }

  // No task of the account runs: every learning task is waiting on a timer or over.
  static bool idle(Account& a) {
    // Tasks run on real threads even though time is faked, so the count is polled. Call this after
    // each clock step and before counting look-ups, or the count may be taken while an attempt is
    // still running.
    return eventually([&] { return a.runningTasks() == 0; });
  }
  static void learnName(Account& a, const std::string& tid) { a.learnName(tid); }
  static void fixNames(Account& a, const ContextPtr& ctx) { a.fixNames(ctx); }

  // Creates the chat or overwrites the one with this id. All three fields are set each time, so
  // leaving out the group flag or the avatar clears them on an existing chat.
  static void addChat(Account& a, const std::string& tid, std::string name, bool group = false,
                      std::string avatar = "") {
    Store& st = a.store();
    MutexLock l(st.mu);
    Thread& t = st.thread(tid);
    t.Name = std::move(name);
    t.Group = group;
    t.Avatar = std::move(avatar);
  }
  static void dropChat(Account& a, const std::string& tid) {
    Store& st = a.store();
    MutexLock l(st.mu);
    st.Threads.erase(tid);
  }
  static void addContact(Account& a, const std::string& id, std::string name,
                         std::string avatar = "") {
    Store& st = a.store();
    MutexLock l(st.mu);
    st.Contacts[id] = Contact{std::move(name), std::move(avatar)};
  }
  // Returns a copy made under the store's lock, so a test can read the fields while account tasks
  // go on changing the chat.
  static Thread chat(Account& a, const std::string& tid) {
    Store& st = a.store();
    MutexLock l(st.mu);
    return st.thread(tid);
  }

  // The people looked up so far, in order.
  std::vector<int64_t> lookups() const {
    // The platform records other tasks as well, so only contact requests are picked out. The list
    // covers every account on this platform and includes requests still waiting for their answer,
    // which the destruction test relies on.
    std::vector<int64_t> ids;
    for (const auto& t : platform->tasksRun()) {
      if (const auto* g = std::get_if<GetContactTask>(&t)) ids.push_back(g->contactId);
    }
    return ids;
  }
  std::vector<json> renames() const {
    std::vector<json> out;
    for (const auto& ev : host.eventsSoFar()) {
      // The default value keeps an event without a type from throwing; it is simply passed over.
      if (ev.value("type", "") == "chat_rename") out.push_back(ev);
    }
    return out;
  }

  // Declaration order counts: the host is built from the directory's path, and destruction runs in
  // reverse, so the account goes before the platform, host and clock it works with.
  test::TempDir tmp;
  test::ManualClock clock;
  test::FakeAccountHost host{tmp.path()};
  std::shared_ptr<test::ScriptedPlatform> platform = std::make_shared<test::ScriptedPlatform>();
  std::shared_ptr<Account> acc;
};

namespace {

TEST_F(NamesTest, LookupsAreSpacedByHowTheLastOneEnded) {
  // Both times are measured from the first look-up: at tooSoon a second ask must be held back, at
  // again it must go through. The real limit lies somewhere between the two.
  struct Case {
    const char* what;
    TasksAnswer answer;
    std::chrono::milliseconds tooSoon;
    std::chrono::milliseconds again;
  };
  const Case cases[] = {
      {"error", failure(), 30s, 50s},
      {"no table", noTable(), 30s, 50s},
      {"table naming nobody", emptyTable(), 29min, 31min},
  };
  int64_t tid = 500;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh chat id per case, starting at 501, keeps the record left by one case from holding
    // back the next.
    const std::string id = std::to_string(++tid);
    addChat(*acc, id, "");
    size_t before = lookups().size();
    platform->pushTasks(c.answer);
    EXPECT_FALSE(acc->askName(id));
    ASSERT_EQ(lookups().size(), before + 1);

    clock.advance(c.tooSoon);
    // The result is false both when the ask is held back and when the look-up names nobody, so the
    // number of look-ups is what tells the two apart.
    EXPECT_FALSE(acc->askName(id));
    EXPECT_EQ(lookups().size(), before + 1) << "asked again too soon";

    // Only the difference is added: 30 s and then 20 s make 50 s since the first look-up. This
    // also shows that the refused ask did not restart the spacing, as it lies just 20 s back.
    clock.advance(c.again - c.tooSoon);
    EXPECT_FALSE(acc->askName(id));
    EXPECT_EQ(lookups().size(), before + 2);
  }
}

TEST_F(NamesTest, LookupWithoutClientLeavesNoRecord) {
  auto offline = stopped("n2");
  addChat(*offline, "700", "");
  EXPECT_FALSE(offline->askName("700"));
  EXPECT_TRUE(lookups().empty());

  // The first look-up once it runs is not held back by the attempt without a client.
  offline.reset();
  // The same account id is used again, so a record left by the offline attempt would apply to this
  // account too.
  auto live = running("n2");
  EXPECT_FALSE(live->askName("700"));
  EXPECT_EQ(lookups(), std::vector<int64_t>{700});
}

TEST_F(NamesTest, LookupsThatCannotBeMadeAskNothing) {
  test::FakeAccountHost igHost{tmp.path() / "ig", /*instagram=*/true};
  igHost.useClock(clock);
  igHost.useMessenger(platform);
  auto ig = Account::newAccount(igHost, "ig1");
  EXPECT_FALSE(ig->askName("800"));
  // "12x" catches a parser that stops at the first non-digit, and the last id has twenty digits,
  // more than a signed 64-bit number can hold.
  for (const char* id : {"", "abc", "0", "12x", "99999999999999999999"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(acc->askName(id));
  }
  EXPECT_TRUE(lookups().empty());
}

TEST_F(NamesTest, UsableAnswerRenamesTheChatAndTellsTheHost) {
  addChat(*acc, "300", "Facebook User");
  platform->pushTasks(person(300, "Lan Anh", "https://pic/300"));
  EXPECT_TRUE(acc->askName("300"));
  EXPECT_EQ(lookups(), std::vector<int64_t>{300});
  EXPECT_EQ(chat(*acc, "300").Name, "Lan Anh");
  EXPECT_EQ(chat(*acc, "300").Avatar, "https://pic/300");
  ASSERT_EQ(renames().size(), 1u);
  // The whole object is compared, so an extra or missing field fails too. The event's chat id
  // carries the "fb:" prefix, while the store and askName use the bare number.
  EXPECT_EQ(renames()[0], (json{{"type", "chat_rename"},
                                {"app", "messenger"},
                                {"acc", "n1"},
                                {"chat_id", "fb:300"},
                                {"name", "Lan Anh"},
                                {"avatar", "https://pic/300"}}));
}

TEST_F(NamesTest, AnswersThatChangeNothingSendNoEvent) {
  struct Case {
    const char* what;
    std::string tid;
    bool group;
    std::string name;
    TasksAnswer answer;
    std::string nameAfter;
  };
  // The placeholder is recognised whatever its letter case, a row for another person is ignored,
  // and a correct answer that matches the stored name still counts as no change.
  const Case cases[] = {
      {"group chat", "310", true, "", person(310, "Lan Anh"), ""},
      {"placeholder answer", "311", false, "", person(311, "facebook user"), ""},
      {"someone else", "312", false, "", person(9999, "Lan Anh"), ""},
      {"same name already", "313", false, "Lan Anh", person(313, "Lan Anh"), "Lan Anh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    addChat(*acc, c.tid, c.name, c.group);
    platform->pushTasks(c.answer);
    EXPECT_FALSE(acc->askName(c.tid));
    EXPECT_EQ(chat(*acc, c.tid).Name, c.nameAfter);
  }
  EXPECT_TRUE(renames().empty());
}

TEST_F(NamesTest, LearningMakesFourSpacedAttemptsOnce) {
  addChat(*acc, "200", "");
  learnName(*acc, "200");
  learnName(*acc, "200");
  ASSERT_TRUE(idle(*acc));
  EXPECT_EQ(lookups().size(), 1u);
  EXPECT_TRUE(names::learning("n1|200"));
  // One task waits; a second one would be held back from asking only by the spacing rule.
  EXPECT_EQ(clock.pendingTimers(), 1u);

  // The waits before the second, third and fourth attempts.
  const std::chrono::milliseconds waits[] = {60s, 180s, 600s};
  // Attempts fall 0, 60, 240 and 840 s after the start. With i = 1 the clock first stops 179 s
  // after the second attempt, still at 2 look-ups, and one more second brings the third.
  for (size_t i = 0; i < std::size(waits); ++i) {
    SCOPED_TRACE("attempt " + std::to_string(i + 2));
    clock.advance(waits[i] - 1s);
    learnName(*acc, "200");  // already running: starts nothing
    ASSERT_TRUE(idle(*acc));
    EXPECT_EQ(clock.pendingTimers(), 1u);
    EXPECT_EQ(lookups().size(), i + 1) << "attempt before its wait";
    clock.advance(1s);
    ASSERT_TRUE(idle(*acc));
    EXPECT_EQ(lookups().size(), i + 2);
  }
  EXPECT_FALSE(names::learning("n1|200"));
  EXPECT_EQ(clock.pendingTimers(), 0u);
  // An hour is longer than any of the waits, so a fifth attempt would show up here.
  clock.advance(1h);
  ASSERT_TRUE(idle(*acc));
  EXPECT_EQ(lookups().size(), 4u);
}

TEST_F(NamesTest, IncomingMessagesInAPlaceholderChatStartOneTask) {
  auto client = platform->client(0);
  ASSERT_NE(client, nullptr);
  // The two messages have different ids, so the second is a new message and not a repeat. The
  // sender equals the thread key, as in a chat with one person, and the row brings the placeholder
  // name that calls for learning.
  for (const char* id : {"m1", "m2"}) {
    SyncTable t;
    ThreadRow row;
    row.threadKey = 210;
    row.threadType = 1;
    row.threadName = "Facebook User";
    row.lastActivityMs = 1'700'000'100'000;
    row.folderName = "inbox";
    t.threadUpserts.push_back(row);
    SyncMessage m;
    m.row.threadKey = 210;
    m.row.messageId = id;
    m.row.senderId = 210;
    m.row.text = "chào";
    m.row.timestampMs = 1'700'000'100'000;
    t.newMessages.push_back(std::move(m));
    ASSERT_TRUE(client->fire(MetaTable{std::move(t)}));
  }
  ASSERT_TRUE(idle(*acc));
  EXPECT_EQ(lookups(), std::vector<int64_t>{210});
  EXPECT_TRUE(names::learning("n1|210"));
  EXPECT_EQ(clock.pendingTimers(), 1u);
}

TEST_F(NamesTest, LearningEndsWhenThereIsNothingLeftToLearn) {
  // The count includes the first attempt. Two means the attempt at 60 s still asked and then found
  // nothing left to learn; one means that without a running account it did not ask at all.
  struct Case {
    const char* what;
    std::function<void(Account&)> between;  // after the first attempt
    size_t lookups;
  };
  const Case cases[] = {
      // Each attempt asks first and looks at the chat afterwards.
      {"named meanwhile", [](Account& a) { addChat(a, "220", "Lan Anh"); }, 2},
      {"chat gone", [](Account& a) { dropChat(a, "220"); }, 2},
      {"became a group", [](Account& a) { addChat(a, "220", "", /*group=*/true); }, 2},
      {"account stopped", [](Account& a) { a.Stop(); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    names::resetForTests();
    // A new platform makes the look-up count start from zero. It has to be on the host before
    // running() creates the next account.
    platform = std::make_shared<test::ScriptedPlatform>();
    host.useMessenger(platform);
    platform->setTasksFn(
        [](const ContextPtr&, const std::vector<MessengerTask>&) { return noTable(); });
    acc.reset();
    acc = running("n1");
    addChat(*acc, "220", "");
    learnName(*acc, "220");
    ASSERT_TRUE(idle(*acc));
    ASSERT_EQ(lookups().size(), 1u);

    c.between(*acc);
    clock.advance(60s);
    ASSERT_TRUE(idle(*acc));
    clock.advance(1h);
    ASSERT_TRUE(idle(*acc));
    EXPECT_EQ(lookups().size(), c.lookups);
    EXPECT_FALSE(names::learning("n1|220"));
  }
}

// A stop ends a learning task at its next attempt, not at once: an account started again by
// then keeps it (and no second task starts for the chat meanwhile).
TEST_F(NamesTest, LearningGoesOnWhenTheAccountIsBackByItsNextAttempt) {
  platform->setTasksFn(
      [](const ContextPtr&, const std::vector<MessengerTask>&) { return noTable(); });
  addChat(*acc, "250", "");
  learnName(*acc, "250");
  ASSERT_TRUE(idle(*acc));
  acc->Stop();
  EXPECT_TRUE(names::learning("n1|250")) << "ended by the stop itself";
  acc->Start();
  ASSERT_TRUE(eventually([&] { return acc->client() != nullptr; }));
  // The new run's top-up sleeps on the clock; advancing before it does would leave it asleep.
  ASSERT_TRUE(clock.awaitWaiters(1));
  // Single minutes let each attempt finish and arm its next timer before time moves on. The
  // remaining attempts fall 1, 4 and 14 minutes after the first, so twenty minutes cover them. By
  // the check at minute 2 the second attempt is over, and a task ended by the stop would be gone.
  for (int minute = 0; minute < 20; ++minute) {
    if (minute == 2) {
      EXPECT_TRUE(names::learning("n1|250")) << "ended by the stop";
    }
    clock.advance(60s);
    ASSERT_TRUE(idle(*acc));
  }
  EXPECT_FALSE(names::learning("n1|250")) << "after its fourth attempt";
}

TEST_F(NamesTest, LookupThatNamesThePersonEndsTheTask) {
  addChat(*acc, "230", "");
  // The answer is queued before learning starts, because the first attempt is made without waiting
  // for the clock.
  platform->pushTasks(person(230, "Minh Thư"));
  learnName(*acc, "230");
  ASSERT_TRUE(idle(*acc));
  EXPECT_FALSE(names::learning("n1|230"));
  ASSERT_EQ(renames().size(), 1u);
  EXPECT_EQ(renames()[0]["name"], "Minh Thư");
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST_F(NamesTest, RepairFillsFromContactsThenAsksFortyChatsSpaced) {
  // Sixty nameless chats are more than the forty the repair may ask about. Their ids start at
  // 1000, so a look-up for chat 40, 41 or 42 would stand out in the check below.
  for (int i = 0; i < 60; ++i) addChat(*acc, std::to_string(1000 + i), "");
  addChat(*acc, "40", "Facebook User");
  addContact(*acc, "40", "Hoa", "https://pic/40");
  // This chat has a picture of its own, which must survive when the name is filled in from the
  // contact.
  addChat(*acc, "41", "", false, "https://own/41");
  addContact(*acc, "41", "Bình", "https://pic/41");
  addChat(*acc, "42", "", /*group=*/true);
  addContact(*acc, "42", "Nhóm");

  auto ctx = Context::withCancel(Context::background(clock));
  fixNames(*acc, ctx);  // asks for the first and arms the next
  // The first look-up comes at once and the others 400 ms apart, so the fortieth falls at 39 × 400
  // ms = 15.6 s. The last pass moves on another 400 ms, where a forty-first would appear.
  for (size_t n = 1; n <= 40; ++n) {
    SCOPED_TRACE("lookup " + std::to_string(n));
    ASSERT_TRUE(idle(*acc));
    ASSERT_EQ(lookups().size(), n);
    clock.advance(399ms);
    ASSERT_TRUE(idle(*acc));
    EXPECT_EQ(lookups().size(), n) << "next lookup before 400 ms";
    clock.advance(1ms);
  }
  ASSERT_TRUE(idle(*acc));
  EXPECT_EQ(clock.waiting(), 0u) << "nothing waits after the fortieth";
  // The context is still live, so the repair ended at its limit and not through a cancel.
  EXPECT_FALSE(ctx->done());
  EXPECT_EQ(lookups().size(), 40u);
  for (int64_t id : lookups()) EXPECT_GE(id, 1000);

  EXPECT_EQ(chat(*acc, "40").Name, "Hoa");
  EXPECT_EQ(chat(*acc, "40").Avatar, "https://pic/40");
  EXPECT_EQ(chat(*acc, "41").Name, "Bình");
  EXPECT_EQ(chat(*acc, "41").Avatar, "https://own/41");
  EXPECT_EQ(chat(*acc, "42").Name, "");
  // Names filled in from contacts are stored without a rename event.
  EXPECT_TRUE(renames().empty());
}

TEST_F(NamesTest, RepairStopsWithItsContext) {
  for (int i = 0; i < 60; ++i) addChat(*acc, std::to_string(1000 + i), "");
  auto ctx = Context::withCancel(Context::background(clock));
  fixNames(*acc, ctx);  // asks for the first and arms the next
  for (size_t n = 1; n <= 6; ++n) {
    ASSERT_TRUE(idle(*acc));
    ASSERT_EQ(lookups().size(), n);
    // The step is left out after the sixth look-up so that the timer for the seventh is still
    // armed when the context is cancelled.
    if (n < 6) clock.advance(400ms);
  }
  ctx->cancel();
  // Checked without polling: the timer must be gone by the time cancel() returns.
  EXPECT_EQ(clock.waiting(), 0u) << "the next lookup's timer outlived the context";
  clock.advance(1h);
  ASSERT_TRUE(idle(*acc));
  EXPECT_EQ(lookups().size(), 6u);
}

TEST_F(NamesTest, DestroyingTheAccountEndsALookupUnderWay) {
  platform->setTasksFn([](const ContextPtr& ctx, const std::vector<MessengerTask>&) {
    ctx->wait();  // a service that never answers
    return failure();
  });
  addChat(*acc, "240", "");
  learnName(*acc, "240");
  // idle() cannot be used here, since the task keeps running for as long as its look-up is
  // blocked.
  ASSERT_TRUE(eventually([&] { return lookups().size() == 1; }));
  std::atomic<bool> gone{false};
  // The account is destroyed on a thread of its own, so that a destructor stuck on the look-up
  // makes the test fail instead of hanging it.
  std::thread destroy([&] {
    acc.reset();
    gone = true;
  });
  bool prompt = eventually([&] { return gone.load(); });
  if (!prompt) clock.advance(20s);  // the look-up's own time limit ends it after all
  destroy.join();
  EXPECT_TRUE(prompt) << "the look-up outlived its account";
  EXPECT_FALSE(names::learning("n1|240"));
}

// Hundreds of waiting learning tasks are timers, not threads, and end with their accounts.
TEST_F(NamesTest, ManyWaitingTasksHoldNoThreadsAndEndWithTheirAccounts) {
  std::vector<std::shared_ptr<Account>> accounts{acc};
  // All accounts are started before any learning begins, because each start moves the shared clock
  // by 60 s and would set off second attempts in tasks already waiting.
  for (int i = 2; i <= 5; ++i) accounts.push_back(running("n" + std::to_string(i)));
  for (auto& a : accounts) {
    for (int c = 0; c < 100; ++c) {
      // Every account uses the same hundred chat ids. Tasks are kept by account and chat, as in
      // "n1|3000", so five accounts give 500 separate tasks.
      std::string tid = std::to_string(3000 + c);
      addChat(*a, tid, "");
      learnName(*a, tid);
    }
  }
  for (auto& a : accounts) ASSERT_TRUE(idle(*a));
  EXPECT_EQ(lookups().size(), 500u);
  EXPECT_EQ(names::learningCount(), 500u);
  EXPECT_EQ(clock.pendingTimers(), 500u);

  accounts.clear();
  // The first account is held both by the vector and by the fixture, so it is destroyed only once
  // both have let go.
  acc.reset();
  EXPECT_EQ(names::learningCount(), 0u);
  EXPECT_EQ(clock.pendingTimers(), 0u);
  clock.advance(1h);
  EXPECT_EQ(lookups().size(), 500u);
}

}  // namespace
}  // namespace mx
