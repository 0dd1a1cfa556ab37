// A shared mxsandbox for the Instagram client tests, a fresh account per test, and a recorder of
// the events the client reports.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "clients/sandbox/ig_client.h"
#include "tests/support/harness.h"

namespace mx::test {

// Records every event; answers an IGDisconnected with `refuse` when set.
class IGRecorder {
 public:
  // The returned function holds a plain pointer to this recorder, so the recorder must outlive the
  // client, or the handler must be taken off the client first. Each event is stored before it is
  // answered, so a refused disconnect is recorded too.
  IGEventHandler handler() {
    return [this](const IGEvent& ev) -> Outcome {
      MutexLock l(mu_);
      events_.push_back(ev);
      if (std::holds_alternative<IGDisconnected>(ev) && refuse_) return *refuse_;
      return {};
    };
  }
  // The refusal is not used up: it answers each later IGDisconnected until another error replaces
  // it.
  void refuseDisconnects(Error e) {
    MutexLock l(mu_);
    refuse_ = std::move(e);
  }
  // Returns a copy made under the lock, so all() and updates() can walk the events while the
  // client goes on reporting new ones.
  std::vector<IGEvent> events() const {
    MutexLock l(mu_);
    return events_;
  }
  template <class T>
  std::vector<T> all() const {
    std::vector<T> out;
    for (const auto& e : events()) {
      if (auto* t = std::get_if<T>(&e)) out.push_back(*t);
    }
    return out;
  }
  template <class T>
  bool waitCount(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    // Polls until at least n events of the type exist. Events from before the call count too, so a
    // test waiting for a further one must add those already recorded to n.
    return eventually([&] { return all<T>().size() >= n; }, timeout);
  }
  // The live updates holding change kind T.
  template <class T>
  std::vector<std::pair<std::string, T>> updates() const {
    std::vector<std::pair<std::string, T>> out;
    for (const auto& u : all<IGLiveUpdate>()) {
      // Two choices are nested here: all() picks the live updates among the events, then this
      // picks those whose change is a T. Each is paired with its thread id.
      if (auto* c = std::get_if<T>(&u.update.change)) out.emplace_back(u.update.threadId, *c);
    }
    return out;
  }

 private:
  // Mutable because the const readers have to lock it as well.
  mutable Mutex mu_;
  std::vector<IGEvent> events_ GUARDED_BY(mu_);
  std::optional<Error> refuse_ GUARDED_BY(mu_);
};

// Keeps one sandbox process for the whole suite. Tests stay apart because each makes its own
// accounts and because faults are cleared after each test.
class IGSandboxTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sb_ = new SandboxProcess("none", {"--ping-ms", "200", "--ig-cdn-url", "{http}/ig/cdn"});
    ASSERT_TRUE(sb_->ok()) << sb_->process().stderrText();
  }
  static void TearDownTestSuite() {
    // The process is stopped before it is deleted, as its exit code and error output are still
    // needed. The failure is non-fatal, so the deletion below runs regardless.
    int rc = stopProcess(sb_->process());
    if (rc != 0) {
      ADD_FAILURE() << "mxsandbox exited with " << rc << ":\n" << sb_->process().stderrText();
    }
    delete sb_;
    sb_ = nullptr;
  }
  // Faults live in the shared process, so one that a test left unused would otherwise strike a
  // request of the next test.
  void TearDown() override { sb_->control("DELETE", "/control/ig/faults"); }

  struct Person {
    int64_t user = 0;
    int64_t messagingId = 0;
    std::map<std::string, std::string> cookies;
  };
  // The account, a peer who can log in too, and their one-to-one thread.
  struct Account {
    Person me, peer;
    std::string thread;
    int64_t key = 0;
    std::string longId;
  };

  // EXPECT is used because ASSERT can't be used in a function that returns a value. After a bad
  // status the test is marked failed but carries on with whatever the answer holds.
  nlohmann::json control(const std::string& path, const nlohmann::json& body) const {
    auto a = sb_->control("POST", path, body);
    EXPECT_EQ(a.status, 200) << path << " " << a.body;
    return a.json();
  }
  nlohmann::json get(const std::string& path) const {
    auto a = sb_->control("GET", path);
    EXPECT_EQ(a.status, 200) << path << " " << a.body;
    return a.json();
  }
  Person newPerson(const std::string& fullName) const {
    auto j = control("/control/ig/users", {{"full_name", fullName}});
    Person p;
    p.user = j["user_id"];
    p.messagingId = j["messaging_id"];
    p.cookies = j["cookie_map"].get<std::map<std::string, std::string>>();
    return p;
  }
  Account newAccount() const {
    Account a;
    a.me = newPerson("Ngô Bảo Châu");
    a.peer = newPerson("Đặng Thái Sơn");
    auto t = control("/control/ig/threads", {{"participants", {a.me.user, a.peer.user}}});
    // The same thread has three names: queries, sends and deletion take the id, uploads the key,
    // and read marks and unsends the long id.
    a.thread = t["id"];
    a.key = t["key"];
    a.longId = t["long_id"];
    return a;
  }
  std::shared_ptr<InstagramClient> client(const std::map<std::string, std::string>& cookies) const {
    SandboxClientOptions opt;
    // The sandbox is started with a 200 ms ping setting, so 15 such intervals fit into this time;
    // consider both when changing one.
    opt.idleTimeout = std::chrono::seconds(3);
    opt.reconnectMin = std::chrono::milliseconds(20);
    opt.reconnectMax = std::chrono::milliseconds(300);
    return makeSandboxInstagramFactory(sb_->url(), opt)
        ->create(makeCookies(cookies, "", true), Logger(LogLevel::kWarn), IGClientOptions{});
  }
  // Every recorded call of one query or mutation by the user.
  nlohmann::json calls(int64_t user, const std::string& doc) const {
    // The document name goes into the address unescaped, so it must hold only characters that are
    // valid there.
    return get("/control/ig/calls?user=" + std::to_string(user) + "&doc=" + doc)["calls"];
  }
  nlohmann::json worldThread(const std::string& id) const {
    const nlohmann::json world = get("/control/ig/world");
    for (const auto& t : world["threads"]) {
      if (t["id"] == id) return t;
    }
    // An unknown id gives a JSON null, not an error.
    return nullptr;
  }
  void fault(const nlohmann::json& f) const { control("/control/ig/faults", f); }

  // Set only between the suite's setup and teardown; the helpers above use it without a check.
  static inline SandboxProcess* sb_ = nullptr;
};

// Variables as the tests fill them; the rest keep their defaults.
inline IGThreadDetailVars detailOf(const std::string& thread) {
  IGThreadDetailVars v;
  v.threadId = thread;
  return v;
}
inline IGMessageListVars olderOf(const std::string& thread, const std::string& cursor) {
  IGMessageListVars v;
  v.threadId = thread;
  v.after = cursor;
  return v;
}
inline IGThreadListVars listOf(int64_t viewer) {
  IGThreadListVars v;
  v.viewerMessagingId = viewer;
  return v;
}
inline IGTextSendVars textOf(const std::string& thread, const std::string& otid,
                             const std::string& text) {
  IGTextSendVars v;
  v.threadId = thread;
  v.offlineThreadingId = otid;
  v.text = text;
  return v;
}
inline IGMediaSendVars mediaOf(const std::string& attachment, const std::string& thread,
                               const std::string& otid) {
  IGMediaSendVars v;
  v.attachmentId = attachment;
  v.threadId = thread;
  v.offlineThreadingId = otid;
  return v;
}

// A client connected with a recorder, destroyed before the recorder it reports to.
struct IGLive {
  // Held by pointer so that its address stays the same when the struct is moved, since the
  // client's handler points to it.
  std::unique_ptr<IGRecorder> rec = std::make_unique<IGRecorder>();
  ContextPtr ctx = Context::background();
  // Declared last and so released first. A copy of this pointer kept elsewhere would let the
  // client outlive the recorder.
  std::shared_ptr<InstagramClient> cli;
};

}  // namespace mx::test
