// A Messenger platform a test scripts: what each inbox load, connect and page of older threads
// answers, in order. It records every client it made, and the test plays the live connection by
// firing events through a client's installed handler.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "base/mutex.h"
#include "tests/support/fake_e2ee.h"
#include "tests/support/fake_messenger.h"

namespace mx::test {

class ScriptedPlatform;

class ScriptedClient final : public FakeMessengerClient {
 public:
  ScriptedClient(CookieSet cookies, ScriptedPlatform& p) : FakeMessengerClient(cookies), p_(p) {}

  Result<InboxPage> loadInbox(const ContextPtr& ctx) override;
  Outcome connect(const ContextPtr& ctx) override;
  Result<std::optional<SyncTable>> fetchMoreThreads(const ContextPtr& ctx, int group) override;
  Result<std::map<std::string, std::string>> currentCookies() const override;
  Result<std::optional<SyncTable>> executeTasks(const ContextPtr& ctx,
                                                const std::vector<MessengerTask>& tasks) override;
  std::optional<std::string> syncCursor(int database) const override;
  Outcome waitUntilCanSend(const ContextPtr& ctx, std::chrono::milliseconds timeout) override;
  // The device operations go to the platform's E2EE side, when it has one.
  void setDevice(std::shared_ptr<WADevice> device) override;
  Outcome registerE2EEDevice(const ContextPtr& ctx, int64_t userId) override;
  Result<std::shared_ptr<WAClient>> prepareE2EE() override;

  void setEventHandler(MetaEventHandler h) override {
    MutexLock call(callMu_);  // waits for a handler call in progress
    MutexLock l(mu_);
    handler_ = std::move(h);
  }
  void disconnect() override {
    MutexLock l(mu_);
    ++disconnects_;
  }

  // Plays the live connection: calls the installed handler (if any) with connect's context.
  // Returns whether a handler was there.
  bool fire(const MetaEvent& ev) {
    MutexLock call(callMu_);
    MetaEventHandler h;
    ContextPtr ctx;
    {
      MutexLock l(mu_);
      h = handler_;
      ctx = connCtx_;
    }
    if (!h) return false;
    h(ctx ? ctx : Context::background(), ev);
    return true;
  }
  bool hasHandler() const {
    MutexLock l(mu_);
    return handler_ != nullptr;
  }
  int disconnects() const {
    MutexLock l(mu_);
    return disconnects_;
  }
  int connects() const {
    MutexLock l(mu_);
    return connects_;
  }

 private:
  ScriptedPlatform& p_;
  Mutex callMu_;
  mutable Mutex mu_;
  MetaEventHandler handler_ GUARDED_BY(mu_);
  ContextPtr connCtx_ GUARDED_BY(mu_);
  int disconnects_ GUARDED_BY(mu_) = 0;
  int connects_ GUARDED_BY(mu_) = 0;
};

// The platform and the factory of its clients. Unscripted calls answer: an inbox page for user
// 100001 with an empty table, a successful connect, no older threads, an empty table for tasks,
// no sync cursor, a client ready to send.
class ScriptedPlatform final : public MessengerClientFactory {
 public:
  std::shared_ptr<MessengerClient> create(CookieSet cookies, const Logger&) override {
    auto c = std::make_shared<ScriptedClient>(std::move(cookies), *this);
    MutexLock l(mu_);
    clients_.push_back(c);
    return c;
  }

  // What the next inbox loads answer, in order.
  void pushInbox(Result<InboxPage> r) {
    MutexLock l(mu_);
    inbox_.push_back(std::move(r));
  }
  void pushConnect(Outcome r) {
    MutexLock l(mu_);
    connect_.push_back(std::move(r));
  }
  void pushMoreThreads(Result<std::optional<SyncTable>> r) {
    MutexLock l(mu_);
    more_.push_back(std::move(r));
  }
  // What the next task batches answer, in order.
  void pushTasks(Result<std::optional<SyncTable>> r) {
    MutexLock l(mu_);
    tasks_.push_back(std::move(r));
  }
  // Answers every task batch the queue doesn't (called without the platform's lock held).
  using TasksFn = std::function<Result<std::optional<SyncTable>>(
      const ContextPtr&, const std::vector<MessengerTask>&)>;
  void setTasksFn(TasksFn fn) {
    MutexLock l(mu_);
    tasksFn_ = std::move(fn);
  }
  void setCursor(std::optional<std::string> c) {
    MutexLock l(mu_);
    cursor_ = std::move(c);
  }
  // Every task run so far, in order.
  std::vector<MessengerTask> tasksRun() const {
    MutexLock l(mu_);
    return tasksRun_;
  }
  // What the next waits until a client can send answer, in order.
  void pushCanSend(Outcome r) {
    MutexLock l(mu_);
    canSend_.push_back(std::move(r));
  }
  // The time-out of every such wait so far, in order.
  std::vector<std::chrono::milliseconds> canSendWaits() const {
    MutexLock l(mu_);
    return canSendWaits_;
  }
  // The E2EE side the clients' device operations reach; none by default. Set before use.
  void useE2EE(std::shared_ptr<FakeE2EE> e) { e2ee_ = std::move(e); }

  void setCookiesAfterConnect(std::map<std::string, std::string> c) {
    MutexLock l(mu_);
    cookies_ = std::move(c);
  }

  std::vector<std::shared_ptr<ScriptedClient>> clients() const {
    MutexLock l(mu_);
    return clients_;
  }
  std::shared_ptr<ScriptedClient> client(size_t i) const {
    MutexLock l(mu_);
    return i < clients_.size() ? clients_[i] : nullptr;
  }
  // The platforms of the inbox loads so far, in order.
  std::vector<CookiePlatform> loads() const {
    MutexLock l(mu_);
    return loads_;
  }
  // The contexts of the inbox loads so far, in order.
  std::vector<ContextPtr> loadContexts() const {
    MutexLock l(mu_);
    return loadContexts_;
  }
  int moreThreadCalls() const {
    MutexLock l(mu_);
    return moreCalls_;
  }

  static InboxPage page(int64_t uid, std::string name = "Người Dùng", SyncTable t = {}) {
    InboxPage p;
    p.user.id = uid;
    p.user.name = std::move(name);
    p.user.avatarUrl = "https://avatar/" + std::to_string(uid);
    p.table = std::move(t);
    return p;
  }

 private:
  friend class ScriptedClient;
  std::shared_ptr<FakeE2EE> e2ee_;
  mutable Mutex mu_;
  std::vector<std::shared_ptr<ScriptedClient>> clients_ GUARDED_BY(mu_);
  std::deque<Result<InboxPage>> inbox_ GUARDED_BY(mu_);
  std::deque<Outcome> connect_ GUARDED_BY(mu_);
  std::deque<Result<std::optional<SyncTable>>> more_ GUARDED_BY(mu_);
  std::map<std::string, std::string> cookies_ GUARDED_BY(mu_);
  std::vector<CookiePlatform> loads_ GUARDED_BY(mu_);
  std::vector<ContextPtr> loadContexts_ GUARDED_BY(mu_);
  std::deque<Result<std::optional<SyncTable>>> tasks_ GUARDED_BY(mu_);
  TasksFn tasksFn_ GUARDED_BY(mu_);
  std::vector<MessengerTask> tasksRun_ GUARDED_BY(mu_);
  std::optional<std::string> cursor_ GUARDED_BY(mu_);
  int moreCalls_ GUARDED_BY(mu_) = 0;
  std::deque<Outcome> canSend_ GUARDED_BY(mu_);
  std::vector<std::chrono::milliseconds> canSendWaits_ GUARDED_BY(mu_);
};

inline Result<InboxPage> ScriptedClient::loadInbox(const ContextPtr& ctx) {
  MutexLock l(p_.mu_);
  p_.loads_.push_back(cookies.platform);
  p_.loadContexts_.push_back(ctx);
  if (p_.inbox_.empty()) return ScriptedPlatform::page(100001);
  auto r = std::move(p_.inbox_.front());
  p_.inbox_.pop_front();
  return r;
}

inline Outcome ScriptedClient::connect(const ContextPtr& ctx) {
  {
    MutexLock l(mu_);
    ++connects_;
    connCtx_ = Context::withCancel(ctx);
  }
  MutexLock l(p_.mu_);
  if (p_.connect_.empty()) return {};
  auto r = std::move(p_.connect_.front());
  p_.connect_.pop_front();
  return r;
}

inline Result<std::optional<SyncTable>> ScriptedClient::fetchMoreThreads(const ContextPtr&, int) {
  MutexLock l(p_.mu_);
  ++p_.moreCalls_;
  if (p_.more_.empty()) return std::optional<SyncTable>();
  auto r = std::move(p_.more_.front());
  p_.more_.pop_front();
  return r;
}

inline Result<std::optional<SyncTable>> ScriptedClient::executeTasks(
    const ContextPtr& ctx, const std::vector<MessengerTask>& tasks) {
  ScriptedPlatform::TasksFn fn;
  {
    MutexLock l(p_.mu_);
    p_.tasksRun_.insert(p_.tasksRun_.end(), tasks.begin(), tasks.end());
    if (!p_.tasks_.empty()) {
      auto r = std::move(p_.tasks_.front());
      p_.tasks_.pop_front();
      return r;
    }
    fn = p_.tasksFn_;
  }
  if (fn) return fn(ctx, tasks);
  return std::optional<SyncTable>(SyncTable{});
}

inline std::optional<std::string> ScriptedClient::syncCursor(int) const {
  MutexLock l(p_.mu_);
  return p_.cursor_;
}

inline Outcome ScriptedClient::waitUntilCanSend(const ContextPtr&,
                                                std::chrono::milliseconds timeout) {
  MutexLock l(p_.mu_);
  p_.canSendWaits_.push_back(timeout);
  if (p_.canSend_.empty()) return {};
  auto r = std::move(p_.canSend_.front());
  p_.canSend_.pop_front();
  return r;
}

inline void ScriptedClient::setDevice(std::shared_ptr<WADevice> device) {
  if (p_.e2ee_) p_.e2ee_->setDevice(std::move(device));
}

inline Outcome ScriptedClient::registerE2EEDevice(const ContextPtr& ctx, int64_t userId) {
  if (!p_.e2ee_) return FakeMessengerClient::registerE2EEDevice(ctx, userId);
  return p_.e2ee_->registerDevice();
}

inline Result<std::shared_ptr<WAClient>> ScriptedClient::prepareE2EE() {
  if (!p_.e2ee_) return FakeMessengerClient::prepareE2EE();
  return p_.e2ee_->prepare();
}

inline Result<std::map<std::string, std::string>> ScriptedClient::currentCookies() const {
  MutexLock l(p_.mu_);
  if (p_.cookies_.empty()) return cookies.values;
  return p_.cookies_;
}

}  // namespace mx::test
