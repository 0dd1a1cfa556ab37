// An Instagram-mode account against a scripted Instagram platform on a fake clock.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "account/account.h"
#include "store/store.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_account_host.h"
#include "tests/support/fake_instagram.h"
#include "tests/support/manual_clock.h"
#include "tests/support/temp_dir.h"

namespace mx::test {

// Builds the cookies, users, messages and threads that Instagram tests feed to a scripted
// platform, and gives each test one account wired to that platform and to a manual clock. A test
// queues answers on ig, logs in through loggedIn, fires events at the returned client, then looks
// at the account, the host's events or copies taken from the store. Account work may finish after
// the call that started it, so stateIs, noTaskRuns and connected poll, while store reads take the
// store's mutex.
inline CookieTable igCookies(std::string uid = "17841400000000001") {
  return {{"sessionid", "s1"}, {"csrftoken", "c1"}, {"ds_user_id", std::move(uid)}};
}

inline IGUser igUser(int64_t mid, std::string full) {
  return IGUser{mid, "user" + std::to_string(mid), std::move(full), "u" + std::to_string(mid), ""};
}

inline IGMessage igText(std::string id, std::string thread, int64_t sender, int64_t ms,
                        std::string text) {
  IGMessage m;
  m.id = std::move(id);
  m.threadId = std::move(thread);
  m.senderMessagingId = sender;
  m.timestampMs = ms;
  m.text = std::move(text);
  m.content = IGTextContent{};
  return m;
}

// A one-to-one chat with user `other`, active at ms, holding msgs (newest first).
inline IGThread igThread(std::string id, int64_t other, int64_t ms,
                         std::vector<std::optional<IGMessage>> msgs = {}, std::string cursor = "",
                         bool hasNext = false) {
  IGThread t;
  t.id = std::move(id);
  // Id, key and long id all differ, so mixing them up shows: thread t1 with user 11 gets key 5011
  // and long id long-t1.
  t.threadKey = 5000 + other;
  t.longId = "long-" + t.id;
  t.participants = {igUser(FakeIG::kOwnId, "Tôi"), igUser(other, "Bạn " + std::to_string(other))};
  t.lastActivityMs = ms;
  t.folder = "INBOX";
  t.messages = IGMessagePage{std::move(msgs), std::move(cursor), hasNext};
  return t;
}

inline IGThreadDetail igDetail(IGThread t) { return IGThreadDetail{std::move(t), {}}; }

class IGAccountTest : public ::testing::Test {
 protected:
  IGAccountTest() {
    host.useClock(clock);
    host.useInstagram(ig);
    acc = Account::newAccount(host, "ig1");
  }
  ~IGAccountTest() override {
    // Runs before any member is destroyed, so the run ends while host, ig and clock still exist.
    if (acc) acc->Stop();
    acc.reset();
  }

  bool stateIs(std::string_view st) {
    return eventually([&] { return acc->state() == st; });
  }
  bool noTaskRuns() {
    return eventually([&] { return acc->runningTasks() == 0; });
  }
  // The client of the run, once its connect step has installed it.
  std::shared_ptr<FakeIGClient> connected(size_t i = 0) {
    // A timeout fails the test without ending it, so the result can then be null.
    std::shared_ptr<FakeIGClient> c;
    EXPECT_TRUE(eventually([&] {
      c = ig->client(i);
      return c && c->connects() > 0;
    }));
    return c;
  }
  // Logs in and returns the run's client, its connect step done.
  std::shared_ptr<FakeIGClient> loggedIn(IGThreadPage mailbox = {}) {
    // Queued before Login, because Login itself loads the inbox.
    ig->inbox.push(FakeIG::inboxOf("17841400000000001", "Người Dùng IG", std::move(mailbox)));
    auto r = acc->Login(Context::background(), igCookies());
    EXPECT_TRUE(r.ok()) << (r ? "" : r.error().text());
    return connected(ig->clients().size() - 1);
  }
  std::vector<nlohmann::json> eventsOfType(std::string_view type) {
    std::vector<nlohmann::json> out;
    for (const auto& e : host.eventsSoFar()) {
      if (e.value("type", "") == type) out.push_back(e);
    }
    return out;
  }
  Thread threadCopy(const std::string& id) {
    MutexLock l(acc->store().mu);
    const Thread* t = acc->store().findThread(id);
    // The copy can be read after the mutex is released; an unknown id gives an empty Thread.
    return t ? *t : Thread{};
  }
  size_t threadCount() {
    MutexLock l(acc->store().mu);
    return acc->store().Threads.size();
  }

  TempDir tmp;
  ManualClock clock;
  // Built from tmp.path(), so tmp has to stay declared above it.
  FakeAccountHost host{tmp.path(), /*instagram=*/true};
  std::shared_ptr<FakeIG> ig = std::make_shared<FakeIG>();
  std::shared_ptr<Account> acc;
};

}  // namespace mx::test
