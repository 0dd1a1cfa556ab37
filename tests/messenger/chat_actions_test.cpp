// Read marks, unsend and chat deletion on an account with a scripted platform and a fake clock:
// the tasks each sends for which chat, the checks that come before any client, the store
// changed only after the service accepted (or, for a read mark, first and whatever happens),
// "msg_unsent", the answers while a client or the end-to-end encrypted side is missing, and
// Instagram mode.
#include "messenger/chat_actions.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "tests/account/followup_fixture.h"

namespace mx {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::eventually;

// The texts the actions must answer with. The tests compare them whole, so a changed wording has
// to be changed here too.
const std::string kNoMsgId = "Thiếu mã tin nhắn";
const std::string kNoChat = "Không tìm thấy cuộc trò chuyện";
const std::string kNoMsg = "Không tìm thấy tin nhắn";
const std::string kNotOwn = "Chỉ thu hồi được tin do bạn gửi";
const std::string kNoE2EE = "Chưa kết nối phần mã hoá của Messenger, thử lại sau ít phút";
const std::string kNoClient = "Messenger chưa kết nối";
const std::string kNotReady = "Messenger chưa sẵn sàng, thử lại sau";
const std::string kBadKey = "Mã cuộc trò chuyện không hợp lệ";
const std::string kNoInstagram = "Instagram chưa kết nối";

// A message the account itself sent. A plain storedMsg counts as a peer's, which unsend refuses.
Msg own(std::string id, int64_t date) {
  Msg m = test::storedMsg(std::move(id), date);
  m.Out = true;
  m.setSender(std::to_string(test::kOwnUID));
  return m;
}

// Folds success into "ok", so one column of a case table can hold both outcomes.
std::string errText(const Outcome& r) { return r.ok() ? "ok" : r.error().text(); }

// Table tests call openSeeded once per case with a new id, so no case sees another's chats. Their
// exact task counts also rely on the scripted platform's record starting afresh each time.
class ChatActionsTest : public test::FollowUpTest {
 protected:
  // A new account whose store fn seeds; connected to the scripted platform when asked.
  void openSeeded(const std::string& id, const std::function<void(Store&)>& fn, bool connected) {
    open(id);
    // A failed ASSERT inside open returns only from open, so without this check the code below
    // would use an account that may not exist.
    if (HasFatalFailure()) return;
    {
      Store& st = acc->store();
      // Held for the seeding block only, since start and the saves below work on the same store.
      MutexLock l(st.mu);
      fn(st);
      // The seed writes to the store directly, so it has to be marked as changed here for the
      // timers below to save it.
      st.markDirty();
    }
    if (connected) start();
    // The seed is saved now: a later save shows only what the action marked changed.
    host.timers.fireAll();
  }

  // The own chat 100002: a peer's message m1, an own m2 stored twice, an own m3 delivered
  // unsent, an own secure m4, an own m5 already marked unsent, and an own m6.
  static void ownChat(Store& st) REQUIRES(st.mu) {
    Thread& t = seed(st, "100002", 1'700'000'000);
    t.Msgs.push_back(test::storedMsg("m1", 100));
    t.Msgs.push_back(own("m2", 101));
    t.Msgs.push_back(own("m2", 102));
    Msg m3 = own("m3", 103);
    // This flag alone leaves gone() empty: the gone helper lists m3 as "m3:", but m5 as
    // "m5:unsent".
    m3.Unsent = true;
    t.Msgs.push_back(m3);
    Msg m4 = own("m4", 104);
    m4.E2EE = true;
    t.Msgs.push_back(m4);
    Msg m5 = own("m5", 105);
    m5.setGone(kGoneUnsent);
    t.Msgs.push_back(m5);
    t.Msgs.push_back(own("m6", 106));
  }

  // A secure chat 900001 that replaced the ordinary 100003.
  static void secureChat(Store& st, const std::string& fbKey = "100003") REQUIRES(st.mu) {
    Thread& t = seed(st, "900001", 1'700'000'000);
    t.E2EE = true;
    t.FBKey = fbKey;
    // Hybrid leads from the ordinary key to the secure chat, and FBKey leads back. With both, a
    // call naming 100003 reaches the stored 900001, and the service can still be told 100003.
    if (!fbKey.empty()) st.Hybrid[fbKey] = "900001";
  }

  // Returns a copy taken under the lock, so tests can read it freely afterwards. It uses find
  // because operator[] would create the chat being looked for.
  std::optional<Thread> thread(const std::string& tid) {
    Store& st = acc->store();
    MutexLock l(st.mu);
    auto it = st.Threads.find(tid);
    if (it == st.Threads.end()) return std::nullopt;
    return it->second;
  }
  // One "id:mark" entry per stored message in stored order, copies included; a message without a
  // mark ends in the colon.
  std::vector<std::string> gone(const std::string& tid) {
    std::vector<std::string> out;
    if (auto t = thread(tid)) {
      for (const Msg& m : t->Msgs) out.push_back(std::string(m.id()) + ":" + std::string(m.gone()));
    }
    return out;
  }

  // The chat as store.json holds it once the pending saves ran; null when absent.
  json savedThread(const std::string& tid) {
    // Saves wait on timers, so the file lags behind the store until these have fired.
    host.timers.fireAll();
    std::ifstream f(acc->dir / "store.json");
    std::stringstream ss;
    ss << f.rdbuf();
    json s = json::parse(ss.str(), nullptr, false);
    // A file that is absent or not JSON also ends here as null, since the parse doesn't throw.
    if (!s.is_object() || !s["threads"].contains(tid)) return nullptr;
    return s["threads"][tid];
  }

  std::vector<json> unsentEvents() const {
    std::vector<json> out;
    for (const auto& ev : host.eventsSoFar()) {
      if (ev.value("type", "") == "msg_unsent") out.push_back(ev);
    }
    return out;
  }

  // Deadlines taken from this context follow the fake clock, so they don't pass by themselves
  // during a slow run.
  ContextPtr ctx() { return Context::background(clock); }
};

// ---------------------------------------------------------------------------------------------
// MarkRead

TEST_F(ChatActionsTest, MarkReadMarksTheStoreThenTheServiceUnderTheChatsOrdinaryKeys) {
  struct Want {
    int64_t id;
    int group;
  };
  struct Case {
    const char* name;
    std::function<void(Store&)> seed;
    std::string called;  // the id MarkRead gets
    std::string stored;  // the chat it marks; empty: none
    std::vector<Want> tasks;
  };
  // The store and the service may know a chat by different keys. Called with 100003, the second
  // case marks 900001 in the store but sends the service 100003 with group 95. Without an ordinary
  // key nothing is sent.
  const std::vector<Case> cases = {
      {"plain chat",
       [](Store& st) REQUIRES(st.mu) { seed(st, "100002", 1).Unread = 4; },
       "100002",
       "100002",
       {{100002, 1}}},
      {"secure chat, named by the key it replaced",
       [](Store& st) REQUIRES(st.mu) { secureChat(st); },
       "100003",
       "900001",
       {{100003, 95}}},
      {"secure chat without an ordinary key: the store only",
       [](Store& st) REQUIRES(st.mu) { secureChat(st, ""); },
       "900001",
       "900001",
       {}},
      {"unknown chat: nothing", [](Store&) {}, "555", "", {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    openSeeded("mr" + std::to_string(n++), c.seed, true);
    messenger::markRead(*acc, c.called);

    auto tasks = tasksOf<ThreadMarkReadTask>();
    ASSERT_EQ(tasks.size(), c.tasks.size());
    for (size_t i = 0; i < tasks.size(); ++i) {
      EXPECT_EQ(tasks[i].threadId, c.tasks[i].id);
      EXPECT_EQ(tasks[i].syncGroup, c.tasks[i].group);
      // The clock stands still during the case, so the times can be compared exactly.
      EXPECT_EQ(tasks[i].lastReadWatermarkMs, clock.unixMillis());
    }
    // Marking an unknown chat must not create it, neither in memory nor in the file.
    if (c.stored.empty()) {
      EXPECT_FALSE(thread(c.called));
      EXPECT_TRUE(savedThread(c.called).is_null());
      continue;
    }
    auto t = thread(c.stored);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->Unread, 0);
    EXPECT_EQ(t->ReadTS, clock.unixMillis());
    json saved = savedThread(c.stored);
    ASSERT_TRUE(saved.is_object()) << "the mark was not saved";
    EXPECT_EQ(saved.value("read_ts", int64_t{0}), clock.unixMillis());
  }
}

TEST_F(ChatActionsTest, MarkReadChangesTheStoreWhateverTheServiceDoes) {
  struct Case {
    const char* name;
    bool connected;
    bool instagram;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"the service refuses", true, false, true},
      {"no client", false, false, false},
      {"Instagram mode: nothing goes out", false, true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the account that uses it, so that the account is destroyed first.
    test::FakeAccountHost igHost(tmp.path() / ("ig" + std::to_string(n)), true);
    igHost.useClock(clock);
    openSeeded(
        "mf" + std::to_string(n++),
        [](Store& st) REQUIRES(st.mu) { seed(st, "100002", 1).Unread = 2; }, c.connected);
    std::shared_ptr<Account> a = acc;
    if (c.instagram) {
      a = Account::newAccount(igHost, "ig");
      ASSERT_TRUE(a);
      Store& st = a->store();
      // Let go at the end of this block; markRead below needs the same lock.
      MutexLock l(st.mu);
      seed(st, "100002", 1).Unread = 2;
    }
    // The refusal has to be queued before the call that will meet it.
    if (c.fails) platform->pushTasks(Error("refused", ErrKind::kServiceCode, 1545003));
    messenger::markRead(*a, "100002");
    {
      Store& st = a->store();
      MutexLock l(st.mu);
      EXPECT_EQ(st.Threads["100002"].Unread, 0);
      EXPECT_EQ(st.Threads["100002"].ReadTS, clock.unixMillis());
    }
    // The refused case still shows one task: the mark did go out, and its failure did not undo the
    // change in the store.
    EXPECT_EQ(tasksOf<ThreadMarkReadTask>().size(), c.fails ? 1u : 0u);
  }
}

TEST_F(ChatActionsTest, AMarkTheServiceHoldsUpEndsWithTheAccount) {
  openSeeded(
      "held", [](Store& st) REQUIRES(st.mu) { seed(st, "100002", 1); }, true);
  // Holds the task until its context ends, which here only the account's end can bring about.
  platform->setTasksFn([](const ContextPtr& c, const std::vector<MessengerTask>&) {
    c->wait();  // the fake clock never reaches the mark's deadline
    return Result<std::optional<SyncTable>>(c->err());
  });
  messenger::startMarkRead(*acc, "100002");
  // startMarkRead works in the background. Waiting for the task makes sure the account ends while
  // the service is holding it, not before.
  ASSERT_TRUE(eventually([&] { return tasksOf<ThreadMarkReadTask>().size() == 1; }));
  EXPECT_EQ(thread("100002")->ReadTS, clock.unixMillis());
  acc.reset();  // returns only once the mark's task has ended
}

// ---------------------------------------------------------------------------------------------
// Unsend

TEST_F(ChatActionsTest, UnsendChecksComeBeforeAnyClient) {
  // Connected on purpose: with a client at hand, a check that came too late would show up as a
  // task or a wait for readiness.
  openSeeded("uc", ownChat, true);
  struct Case {
    std::string tid, id, want;
  };
  // m4 fails although the ordinary client is connected, because a secure message needs the
  // encrypted side, which this account lacks.
  const std::vector<Case> cases = {
      {"100002", "", kNoMsgId},  {"777", "m2", kNoChat}, {"100002", "nope", kNoMsg},
      {"100002", "m1", kNotOwn}, {"100002", "m3", "ok"},  // delivered unsent already: nothing to do
      {"100002", "m4", kNoE2EE},
  };
  const auto before = gone("100002");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tid + "/" + c.id);
    EXPECT_EQ(errText(messenger::unsend(*acc, ctx(), c.tid, c.id)), c.want);
  }
  EXPECT_TRUE(platform->tasksRun().empty());
  EXPECT_TRUE(platform->canSendWaits().empty());
  EXPECT_TRUE(unsentEvents().empty());
  EXPECT_EQ(gone("100002"), before);
}

// m2 is stored twice, so one call must give one task at the service, two marks in the store and
// one event.
TEST_F(ChatActionsTest, UnsendWithdrawsThenMarksEveryCopyAndAnnouncesItOnce) {
  openSeeded("uw", ownChat, true);
  ASSERT_TRUE(messenger::unsend(*acc, ctx(), "100002", "m2").ok());
  auto deletes = tasksOf<DeleteMessageTask>();
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].messageId, "m2");
  // One wait for the connection to become ready, of at most 15 s, comes before the task.
  EXPECT_EQ(platform->canSendWaits(), std::vector<std::chrono::milliseconds>{15s});
  EXPECT_EQ(gone("100002"), (std::vector<std::string>{"m1:", "m2:unsent", "m2:unsent",
                                                      "m3:", "m4:", "m5:unsent", "m6:"}));
  const json announced = {{"type", "msg_unsent"},   {"app", "messenger"}, {"acc", acc->ID},
                          {"chat_id", "fb:100002"}, {"id", "m2"},         {"mode", "unsent"}};
  EXPECT_EQ(unsentEvents(), std::vector<json>{announced});
  json saved = savedThread("100002");
  ASSERT_TRUE(saved.is_object());
  EXPECT_NE(saved.dump().find("\"gone\":\"unsent\""), std::string::npos) << saved.dump();

  // Already marked unsent: withdrawn again at the service, no second event.
  ASSERT_TRUE(messenger::unsend(*acc, ctx(), "100002", "m5").ok());
  // Counts from the start of the test: one withdrawal for m2 and one for m5.
  EXPECT_EQ(tasksOf<DeleteMessageTask>().size(), 2u);
  EXPECT_EQ(unsentEvents().size(), 1u);
}

TEST_F(ChatActionsTest, AFailedUnsendChangesNothing) {
  struct Case {
    const char* name;
    bool connected;
    std::optional<Outcome> canSend;
    std::optional<Error> task;
    std::string want;
    size_t tasks;
  };
  // The readiness error's own text is replaced by a general one, while the service's refusal is
  // kept behind a prefix: "only the sender" becomes "Thu hồi thất bại: only the sender".
  const std::vector<Case> cases = {
      {"no client", false, std::nullopt, std::nullopt, kNoClient, 0},
      {"not ready in time", true, Outcome(Error("live down", ErrKind::kNetwork)), std::nullopt,
       kNotReady, 0},
      {"refused", true, std::nullopt, Error("only the sender", ErrKind::kServiceCode, 1545010),
       "Thu hồi thất bại: only the sender", 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    openSeeded("uf" + std::to_string(n++), ownChat, c.connected);
    if (c.canSend) platform->pushCanSend(*c.canSend);
    if (c.task) platform->pushTasks(*c.task);
    const auto before = gone("100002");
    Outcome r = messenger::unsend(*acc, ctx(), "100002", "m6");
    EXPECT_EQ(errText(r), c.want);
    if (c.task) {
      // The wrapped error must keep its kind, so callers can still tell a service refusal from
      // other failures.
      EXPECT_TRUE(is(r.error(), ErrKind::kServiceCode));
    }
    EXPECT_EQ(tasksOf<DeleteMessageTask>().size(), c.tasks);
    EXPECT_EQ(gone("100002"), before);
    EXPECT_TRUE(unsentEvents().empty());
  }
}

// Runs without a connection, since markUnsent changes the store and announces it without asking
// the service. It also takes a peer's message, which unsend would refuse.
TEST_F(ChatActionsTest, RevokeMarksOnlyMessagesNotYetUnsentAndFindsSecureChatsByTheirKey) {
  openSeeded(
      "rv",
      [](Store& st) REQUIRES(st.mu) {
        ownChat(st);
        secureChat(st);
        st.Threads["900001"].Msgs.push_back(test::storedMsg("s1", 100, true));
      },
      false);
  acc->markUnsent("777", "m2");     // no such chat
  acc->markUnsent("100002", "m3");  // delivered unsent
  acc->markUnsent("100002", "m5");  // marked already
  acc->markUnsent("100002", "zz");  // no such message
  EXPECT_TRUE(unsentEvents().empty());

  acc->markUnsent("100003", "s1");  // a peer withdrew it in the secure chat
  auto evs = unsentEvents();
  ASSERT_EQ(evs.size(), 1u);
  // The event names the chat by its stored key, not by the 100003 the call was given.
  EXPECT_EQ(evs[0]["chat_id"], "fb:900001");
  EXPECT_EQ(evs[0]["id"], "s1");
  EXPECT_EQ(gone("900001"), std::vector<std::string>{"s1:unsent"});
}

// ---------------------------------------------------------------------------------------------
// DeleteChat

TEST_F(ChatActionsTest, DeleteChatDeletesAtTheServiceThenFromTheStore) {
  struct Case {
    const char* name;
    std::function<void(Store&)> seed;
    std::string called;
    std::string stored;  // the chat removed; empty: none
    std::optional<DeleteThreadTask> task;
  };
  // Unlike a read mark, deleting a secure chat without an ordinary key does go out, under its own
  // key 900001 and with group 1.
  const std::vector<Case> cases = {
      {"plain chat", [](Store& st) REQUIRES(st.mu) { seed(st, "100002", 1); }, "100002", "100002",
       DeleteThreadTask{100002, 0, 1}},
      {"secure chat, by the key it replaced", [](Store& st) REQUIRES(st.mu) { secureChat(st); },
       "100003", "900001", DeleteThreadTask{100003, 0, 95}},
      {"secure chat without an ordinary key", [](Store& st) REQUIRES(st.mu) { secureChat(st, ""); },
       "900001", "900001", DeleteThreadTask{900001, 0, 1}},
      {"unknown chat: done at once", [](Store&) {}, "555", "", std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    openSeeded("dc" + std::to_string(n++), c.seed, true);
    if (!c.stored.empty()) {
      // Proves the chat was in the file, so that null after the deletion means it was removed.
      ASSERT_FALSE(savedThread(c.stored).is_null());
    }
    ASSERT_TRUE(messenger::deleteChat(*acc, ctx(), c.called).ok());
    auto tasks = tasksOf<DeleteThreadTask>();
    ASSERT_EQ(tasks.size(), c.task ? 1u : 0u);
    if (c.task) {
      EXPECT_EQ(tasks[0].threadKey, c.task->threadKey);
      EXPECT_EQ(tasks[0].removeType, 0);
      EXPECT_EQ(tasks[0].syncGroup, c.task->syncGroup);
      EXPECT_EQ(platform->canSendWaits(), std::vector<std::chrono::milliseconds>{15s});
    }
    if (c.stored.empty()) continue;
    EXPECT_FALSE(thread(c.stored));
    EXPECT_TRUE(savedThread(c.stored).is_null()) << "the deletion was not saved";
    Store& st = acc->store();
    MutexLock l(st.mu);
    if (c.called != c.stored) {
      // Were the mapping gone, operator[] would give an empty string and the comparison would
      // fail.
      EXPECT_EQ(st.Hybrid[c.called], c.stored) << "the mapping stays";
    }
  }
}

// The chat leaves the store only after the service accepted, so it must still be there after every
// failure in the table.
TEST_F(ChatActionsTest, AFailedDeletionKeepsTheChat) {
  struct Case {
    const char* name;
    std::string tid;
    bool connected;
    std::optional<Outcome> canSend;
    std::optional<Error> task;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"key that is no number", "abc", true, std::nullopt, std::nullopt, kBadKey},
      {"no client", "100002", false, std::nullopt, std::nullopt, kNoClient},
      {"not ready in time", "100002", true, Outcome(Error("live down")), std::nullopt, kNotReady},
      {"refused", "100002", true, std::nullopt, Error("thread 100002 not found"),
       "Xoá cuộc trò chuyện thất bại: thread 100002 not found"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The chat is stored even under "abc". Otherwise that case would end as an unknown chat, which
    // counts as success, and never reach the number check.
    openSeeded(
        "df" + std::to_string(n++), [&](Store& st) REQUIRES(st.mu) { seed(st, c.tid, 1); },
        c.connected);
    if (c.canSend) platform->pushCanSend(*c.canSend);
    if (c.task) platform->pushTasks(*c.task);
    EXPECT_EQ(errText(messenger::deleteChat(*acc, ctx(), c.tid)), c.want);
    EXPECT_TRUE(thread(c.tid));
    if (c.tid == "abc") {
      // A key that is no number is refused before the wait for the connection.
      EXPECT_TRUE(platform->canSendWaits().empty());
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Instagram mode

TEST_F(ChatActionsTest, InInstagramModeWithoutAClient) {
  // Must outlive the account made on it, so it is declared first.
  test::FakeAccountHost igHost(tmp.path() / "ig", true);
  igHost.useClock(clock);
  auto a = Account::newAccount(igHost, "ig");
  ASSERT_TRUE(a);
  {
    Store& st = a->store();
    MutexLock l(st.mu);
    ownChat(st);
  }
  auto c = ctx();
  // Only m2 gets as far as needing a client. The secure m4 and the peer's m1 are answered by the
  // earlier checks, just as in Messenger mode.
  EXPECT_EQ(errText(messenger::unsend(*a, c, "100002", "m2")), kNoInstagram);
  EXPECT_EQ(errText(messenger::unsend(*a, c, "100002", "m4")), kNoE2EE);
  EXPECT_EQ(errText(messenger::unsend(*a, c, "100002", "m1")), kNotOwn);
  EXPECT_EQ(errText(messenger::deleteChat(*a, c, "100002")), kNoInstagram);
  // An unknown chat is done at once, so the missing client doesn't matter.
  EXPECT_EQ(errText(messenger::deleteChat(*a, c, "555")), "ok");
  {
    Store& st = a->store();
    MutexLock l(st.mu);
    EXPECT_TRUE(st.Threads.count("100002"));
  }
  a->markUnsent("100002", "m2");
  auto evs = igHost.eventsSoFar();
  // Counts events of every type, so it also shows that the failed calls above announced nothing.
  ASSERT_EQ(evs.size(), 1u);
  // The app name and the key's prefix follow the host's mode: the chat that was "fb:100002" in the
  // Messenger tests is "ig:100002" here.
  EXPECT_EQ(evs[0]["app"], "instagram");
  EXPECT_EQ(evs[0]["chat_id"], "ig:100002");
}

}  // namespace
}  // namespace mx
