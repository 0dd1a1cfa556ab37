// What the catch-up and backfill tests share: a fresh account per case on a scripted platform
// and a fake clock, a store seeded directly, and a fake of the service's message history that
// answers page requests the way the service pages back through a chat.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "account/account.h"
#include "store/store.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_account_host.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scripted_messenger.h"
#include "tests/support/temp_dir.h"

namespace mx::test {

inline constexpr int64_t kOwnUID = 100001;
inline constexpr int64_t kDay = 24 * 3600;

inline SyncMessage syncMessage(int64_t thread, std::string id, int64_t sender, int64_t date) {
  SyncMessage m;
  m.row.threadKey = thread;
  m.row.messageId = std::move(id);
  m.row.senderId = sender;
  m.row.text = "tin " + m.row.messageId;
  m.row.timestampMs = date * 1000;
  return m;
}

// A table holding one page of a chat's history.
inline SyncTable historyPage(int64_t thread, std::vector<SyncMessage> msgs) {
  SyncTable t;
  HistoryPage p;
  p.threadKey = thread;
  p.range.threadKey = thread;
  p.messages = std::move(msgs);
  t.historyPages.push_back(std::move(p));
  return t;
}

inline Msg storedMsg(std::string id, int64_t date, bool e2ee = false) {
  Msg m;
  m.setId(id);
  m.setText("tin " + id);
  m.setSender("100002");
  m.Date = date;
  m.E2EE = e2ee;
  return m;
}

// The service's side: each chat's whole history, newest first, handed out 20 messages at a time
// older than the request's reference, or the newest 20 when a chat is opened. Read-only once
// set up, so any task may ask it.
class FakeHistory {
 public:
  static constexpr size_t kPage = 20;

  // count messages from another person, the newest at `newest`, each `spacing` seconds before
  // the next (0: all in one second).
  void add(int64_t key, int count, int64_t newest, int64_t spacing = 60) {
    auto& h = chats_[key];
    for (int i = 0; i < count; ++i) {
      h.push_back({"s" + std::to_string(key) + "-" + std::to_string(i), newest - i * spacing});
    }
  }

  Result<std::optional<SyncTable>> answer(const std::vector<MessengerTask>& tasks) const {
    if (tasks.size() != 1) return Error("one task expected");
    int64_t key = 0;
    int64_t before = INT64_MAX;
    std::string beforeId;  // the reference message, when the chat holds it
    if (const auto* f = std::get_if<FetchMessagesTask>(&tasks[0])) {
      key = f->threadKey;
      before = f->referenceTimeMs / 1000;
      beforeId = f->referenceMessageId;
    } else if (const auto* o = std::get_if<OpenThreadTask>(&tasks[0])) {
      key = o->threadKey;
    } else {
      return std::optional<SyncTable>();
    }
    std::vector<SyncMessage> page;
    bool more = false;
    if (auto it = chats_.find(key); it != chats_.end()) {
      // Older than the reference message where the chat holds it, as the service pages by
      // position; otherwise older than the reference time.
      auto ref = std::find_if(it->second.begin(), it->second.end(),
                              [&](const Message& m) { return m.id == beforeId; });
      bool past = ref == it->second.end();
      for (const auto& m : it->second) {
        if (!past) {
          past = &m == &*ref;
          continue;
        }
        if (ref == it->second.end() && m.date >= before) continue;
        if (page.size() == kPage) {
          more = true;
          break;
        }
        page.push_back(syncMessage(key, m.id, key, m.date));
      }
    }
    // Oldest first, as the service lists a page.
    std::reverse(page.begin(), page.end());
    SyncTable t = historyPage(key, std::move(page));
    t.historyPages[0].range.hasMoreBefore = more;
    return std::optional<SyncTable>(std::move(t));
  }
  // The newest page of a chat, as an inbox or a catch-up gets it.
  SyncTable newestPage(int64_t key) const { return **answer({OpenThreadTask{key, 1}}); }

 private:
  struct Message {
    std::string id;
    int64_t date;
  };
  std::map<int64_t, std::vector<Message>> chats_;
};

class FollowUpTest : public ::testing::Test {
 protected:
  FollowUpTest() { host.useClock(clock); }
  ~FollowUpTest() override { acc.reset(); }

  // A new account with a session and a platform of its own; each gets a fresh directory, so
  // the process-wide start registers know nothing of it.
  void open(const std::string& id) {
    acc.reset();
    platform = std::make_shared<ScriptedPlatform>();
    host.useMessenger(platform);
    Session s;
    s.Cookies = CookieTable{{"c_user", std::to_string(kOwnUID)}, {"xs", "x1"}, {"datr", "d"}};
    s.UID = kOwnUID;
    auto dir = host.accountDir(id);
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "session.json") << encodeSession(s);
    acc = Account::newAccount(host, id);
    ASSERT_TRUE(acc);
  }

  // A chat in the store, named so that no name lookup starts for it.
  static Thread& seed(Store& st, const std::string& tid, int64_t date) REQUIRES(st.mu) {
    Thread& t = st.thread(tid);
    t.Name = "Bạn " + tid;
    t.Date = date;
    return t;
  }

  // Starts the account and returns its client once the live connection is up (no connected
  // event yet).
  std::shared_ptr<ScriptedClient> start() {
    size_t before = platform->clients().size();
    acc->Start();
    std::shared_ptr<ScriptedClient> cli;
    bool up = eventually([&] {
      cli = platform->client(before);
      return cli && cli->connects() == 1 && acc->client() == cli;
    });
    EXPECT_TRUE(up) << "the account did not connect";
    return cli;
  }

  // Tasks of one kind run so far, in order.
  template <class T>
  std::vector<T> tasksOf() const {
    std::vector<T> out;
    for (const auto& t : platform->tasksRun()) {
      if (const auto* x = std::get_if<T>(&t)) out.push_back(*x);
    }
    return out;
  }

  // Moves the clock and returns once whatever it started has run to its next wait.
  void advanceAndSettle(std::chrono::milliseconds d) {
    clock.advance(d);
    ASSERT_TRUE(clock.settle());
    ASSERT_TRUE(eventually([&] { return acc->runningTasks() == 0; }));
  }

  // Keeps moving the clock while anything of the account waits on it, until nothing does: the
  // follow-up tasks have then run to their end.
  void runUntilQuiet(std::chrono::milliseconds step = std::chrono::seconds(1)) {
    while (clock.awaitWaiters(1, std::chrono::seconds(1))) {
      clock.advance(step);
      ASSERT_TRUE(clock.settle());
    }
  }

  int64_t now() const { return clock.unixSeconds(); }

  TempDir tmp;
  ManualClock clock;
  FakeAccountHost host{tmp.path()};
  std::shared_ptr<ScriptedPlatform> platform;
  std::shared_ptr<Account> acc;
};

}  // namespace mx::test
