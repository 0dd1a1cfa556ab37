// More messages than one page holds came while the account was away: the connection's first
// table and the catch-up page the chat back until they meet what it held, announce every new
// message once, oldest first, and count them exactly as unread.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/account/followup_fixture.h"

namespace mx {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::eventually;

constexpr int64_t kChat = 100002;

class CatchUpGapTest : public test::FollowUpTest {
 protected:
  // The chat as the store held it: the platform's message `storedIndex` (0 is the newest) and
  // the one before it, read up to just before; the messages newer than those are what it
  // missed.
  // How the store knew the chat before the service went away.
  enum class Known {
    kWithMessages,  // its messages up to then
    kActivityOnly,  // its last activity, none of its messages
    kEmpty,         // as a chat without a message or any activity yet
    kNot,           // not at all: it started meanwhile, while another chat was active then
    kEmptyStore,    // the store is a new login's
  };
  void seedChat(int storedIndex, Known how = Known::kWithMessages) {
    Store& st = acc->store();
    MutexLock l(st.mu);
    if (how == Known::kEmptyStore) return;
    if (how == Known::kNot) {
      seed(st, "100009", dateOf(storedIndex));
      return;
    }
    Thread& t = seed(st, std::to_string(kChat), dateOf(storedIndex));
    t.ReadTS = dateOf(storedIndex) * 1000 - 1;
    t.Unread = 0;
    t.NoMore = true;  // keeps the history backfill away; the catch-up doesn't mind it
    if (how == Known::kEmpty) t.Date = 0;
    if (how == Known::kActivityOnly || how == Known::kEmpty) return;
    for (int i : {storedIndex + 1, storedIndex}) {
      t.Msgs.push_back(test::storedMsg(idOf(i), dateOf(i)));
    }
  }

  std::string idOf(int i) const { return "s" + std::to_string(kChat) + "-" + std::to_string(i); }
  int64_t dateOf(int i) const { return newest_ - i * spacing_; }

  // The "message" events of the chat, in order.
  std::vector<std::string> announced() const {
    std::vector<std::string> ids;
    for (const auto& ev : host.eventsSoFar()) {
      if (ev["type"] == "message" && ev["acc"] == acc->ID &&
          ev["chat_id"] == "fb:" + std::to_string(kChat)) {
        ids.push_back(ev["id"]);
      }
    }
    return ids;
  }
  // The ids of messages first..last (indexes, newest is 0), oldest first.
  std::vector<std::string> idsFromTo(int oldest, int newest) const {
    std::vector<std::string> out;
    for (int i = oldest; i >= newest; --i) out.push_back(idOf(i));
    return out;
  }
  // The older pages asked for: those with a reference message.
  size_t olderPages() const {
    size_t n = 0;
    for (const auto& f : tasksOf<FetchMessagesTask>()) n += !f.referenceMessageId.empty();
    return n;
  }
  int64_t gapFrom() {
    MutexLock l(acc->store().mu);
    return acc->store().thread(std::to_string(kChat)).GapFrom;
  }
  int unread() {
    MutexLock l(acc->store().mu);
    return acc->store().thread(std::to_string(kChat)).Unread;
  }

  void answerFromHistory() {
    platform->setTasksFn([h = history](const ContextPtr&, const std::vector<MessengerTask>& tasks) {
      return h->answer(tasks);
    });
  }

  int64_t newest_ = 0;
  int64_t spacing_ = 60;
  std::shared_ptr<test::FakeHistory> history = std::make_shared<test::FakeHistory>();
};

TEST_F(CatchUpGapTest, TheFirstTablePagesBackOverWhatCameWhileAway) {
  struct Case {
    const char* name;
    int missed;         // messages newer than the newest stored
    size_t announced;   // all of them, or as many as the chat keeps
    size_t olderPages;  // asked for beyond the inbox's page
    int64_t spacing = 60;
    int older = 10;  // the service's messages older than the newest stored, those included
    Known known = Known::kWithMessages;
  };
  const std::vector<Case> cases = {
      {"within the inbox's page", 12, 12, 0},
      {"one page more", 30, 30, 1},
      {"a full chat's worth", 70, 70, 3},
      {"more than the chat keeps: stops at its limit", 400, 300, 14},
      // The store knows only seconds: the pages' own order must decide.
      {"all in the second of the newest stored", 45, 45, 2, 0, 2},
      {"a chat known by its activity alone", 30, 30, 1, 60, 10, Known::kActivityOnly},
      {"a chat that started while away", 30, 30, 1, 60, 10, Known::kNot},
      {"a chat that was empty: all of it is news", 30, 30, 1, 60, 0, Known::kEmpty},
      // A crash before the first save must not turn this into history: see below.
      {"a new login's chats are history", 30, 0, 0, 60, 10, Known::kEmptyStore},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open("first" + std::to_string(n++));
    history = std::make_shared<test::FakeHistory>();
    newest_ = now() - 600;
    history->add(kChat, c.missed + c.older, newest_, c.spacing);
    spacing_ = c.spacing;
    answerFromHistory();
    seedChat(c.missed, c.known);

    InboxPage inbox = test::ScriptedPlatform::page(test::kOwnUID);
    inbox.table = history->newestPage(kChat);
    // The inbox's thread row says there is news: the chat shows one unread until the messages
    // are counted.
    ThreadRow row;
    row.threadKey = kChat;
    row.threadType = 1;
    row.threadName = "Bạn";
    row.lastActivityMs = newest_ * 1000;
    row.readWatermarkMs = dateOf(c.missed) * 1000 - 1;
    inbox.table.threadReplaces.push_back(row);
    platform->pushInbox(inbox);
    start();
    runUntilQuiet(300ms);

    auto ids = announced();
    EXPECT_EQ(ids.size(), c.announced);
    EXPECT_EQ(ids, idsFromTo(static_cast<int>(c.announced) - 1, 0)) << "oldest first, once each";
    if (c.announced > 0) {
      EXPECT_EQ(unread(), static_cast<int>(c.announced));
      EXPECT_EQ(gapFrom(), 0) << "the gap is closed";
    }
    EXPECT_EQ(olderPages(), c.olderPages);
    if (c.known == Known::kEmptyStore) {
      // What the login brought is on disk without the save timer (which this host never fires).
      auto reread = OpenStore(acc->store().path().parent_path(), host.timers);
      MutexLock l(reread->mu);
      EXPECT_NE(reread->findThread(std::to_string(kChat)), nullptr);
    }
    acc.reset();
  }
}

// Paging cut short (here by pages that fail) leaves the gap open in the chat, and so in its
// file: the next start pages back over it again, past what was stored above it meanwhile.
TEST_F(CatchUpGapTest, AGapLeftOpenIsPagedAgainAtTheNextStart) {
  open("reopen");
  newest_ = now() - 600;
  history->add(kChat, 60, newest_);
  seedChat(45);
  platform->setTasksFn(
      [](const ContextPtr&, const std::vector<MessengerTask>&) -> Result<std::optional<SyncTable>> {
        return Error("service unavailable", ErrKind::kNetwork);
      });
  InboxPage inbox = test::ScriptedPlatform::page(test::kOwnUID);
  inbox.table = history->newestPage(kChat);
  platform->pushInbox(inbox);
  start();
  runUntilQuiet(300ms);
  ASSERT_EQ(announced(), idsFromTo(19, 0)) << "what the newest page brought";
  EXPECT_EQ(gapFrom(), dateOf(45));
  acc->Stop();
  {
    auto saved = OpenStore(acc->store().path().parent_path(), host.timers);
    MutexLock l(saved->mu);
    EXPECT_EQ(saved->thread(std::to_string(kChat)).GapFrom, dateOf(45)) << "not in the file";
  }

  answerFromHistory();
  platform->pushInbox(inbox);
  start();
  runUntilQuiet(300ms);
  auto want = idsFromTo(19, 0);
  for (const auto& id : idsFromTo(44, 20)) want.push_back(id);
  EXPECT_EQ(announced(), want) << "the rest of the gap, once each";
  EXPECT_EQ(gapFrom(), 0) << "closed";
}

TEST_F(CatchUpGapTest, TheCatchUpPagesBackToo) {
  open("catchup");
  newest_ = now() - 60;
  history->add(kChat, 60, newest_);
  answerFromHistory();
  seedChat(45);
  {
    MutexLock l(acc->store().mu);
    acc->store().thread(std::to_string(kChat)).Unread = 2;
  }
  auto cli = start();
  cli->fire(MetaConnected{});
  runUntilQuiet(300ms);

  EXPECT_EQ(announced(), idsFromTo(44, 0));
  EXPECT_EQ(unread(), 2 + 45);
  EXPECT_EQ(olderPages(), 2u);
  EXPECT_EQ(host.log.count({"Bù tin Messenger sau khi kết nối", "chats=1 added=45"}), 1u);
}

// A connection that comes back too soon after a catch-up gets one once the spacing allows, and
// one whose live stream lost its place gets one at once.
TEST_F(CatchUpGapTest, TheSpacingDelaysACatchUpButNeverDropsOne) {
  open("spacing");
  newest_ = now() - 60;
  history->add(kChat, 5, newest_);
  answerFromHistory();
  seedChat(2);
  auto cli = start();
  cli->fire(MetaConnected{});
  runUntilQuiet(300ms);
  ASSERT_EQ(announced().size(), 2u);
  const size_t first = tasksOf<FetchMessagesTask>().size();

  cli->fire(MetaReconnected{});
  clock.advance(60s);
  ASSERT_TRUE(clock.settle());
  EXPECT_EQ(tasksOf<FetchMessagesTask>().size(), first) << "not within two minutes";
  runUntilQuiet(5s);
  const size_t delayed = tasksOf<FetchMessagesTask>().size();
  EXPECT_GT(delayed, first) << "but once they have passed";

  cli->fire(MetaSnapshotNeeded{});
  ASSERT_TRUE(clock.awaitWaiters(1));
  clock.advance(4s);
  EXPECT_TRUE(eventually([&] { return tasksOf<FetchMessagesTask>().size() > delayed; }))
      << "a lost place is caught up at once";
  runUntilQuiet(300ms);
  EXPECT_EQ(announced().size(), 2u) << "each message is announced once";
}

}  // namespace
}  // namespace mx
