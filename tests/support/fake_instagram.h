// An Instagram platform a test scripts: what each inbox load and each query, mutation and upload
// answers, in order, with every call's variables recorded. It keeps every client it made, and the
// test plays the live connection by firing events through a client's installed handler.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "base/mutex.h"
#include "clients/instagram.h"

namespace mx::test {

// One operation of the platform: answers queued by the test, then the fallback (called without
// the lock held); every call's variables in order.
template <class Vars, class R>
class IGOp {
 public:
  explicit IGOp(std::function<R(const Vars&)> fallback) : fallback_(std::move(fallback)) {}

  // Queued answers are used up in the order pushed, one per call: after push(a) and push(b), three
  // calls get a, b and then the fallback's answer.
  void push(R r) {
    MutexLock l(mu_);
    queued_.push_back(std::move(r));
  }
  void setFallback(std::function<R(const Vars&)> fn) {
    MutexLock l(mu_);
    fallback_ = std::move(fn);
  }
  std::vector<Vars> calls() const {
    MutexLock l(mu_);
    return calls_;
  }
  size_t count() const {
    MutexLock l(mu_);
    return calls_.size();
  }

  // Records the variables and picks the answer under one lock, so with concurrent calls the n-th
  // recorded call gets the n-th queued answer, as long as the queue was filled beforehand.
  R call(const Vars& v) {
    std::function<R(const Vars&)> fn;
    {
      MutexLock l(mu_);
      calls_.push_back(v);
      if (!queued_.empty()) {
        R r = std::move(queued_.front());
        queued_.pop_front();
        return r;
      }
      // The copy lets the lock go before the call. A fallback can therefore block, or use this
      // same op (count(), push()), without holding up other callers, and setFallback can replace
      // the original meanwhile.
      fn = fallback_;
    }
    return fn(v);
  }

 private:
  mutable Mutex mu_;
  std::deque<R> queued_ GUARDED_BY(mu_);
  std::function<R(const Vars&)> fallback_ GUARDED_BY(mu_);
  std::vector<Vars> calls_ GUARDED_BY(mu_);
};

class FakeIG;

// One scripted client. Its own state is the handler, the contexts and the counters; the answers
// come from the ops of the FakeIG that made it, so clients of one FakeIG share the same queues. A
// test that scripts two clients must reckon with either one taking the next answer.
class FakeIGClient final : public InstagramClient {
 public:
  FakeIGClient(CookieSet cookies, FakeIG& p) : cookieSet(std::move(cookies)), p_(p) {}

  Result<IGInbox> loadInbox(const ContextPtr& ctx) override;
  int64_t ownMessagingId() const override;
  // Takes callMu_ before mu_, as fire() does; keep that order. Once this returns, the former
  // handler is neither running from fire() nor will be called by it again, so what it captured may
  // be destroyed.
  void setEventHandler(IGEventHandler h) override {
    MutexLock call(callMu_);  // waits for a handler call in progress
    MutexLock l(mu_);
    handler_ = std::move(h);
  }
  void connect(const ContextPtr& ctx) override {
    MutexLock l(mu_);
    ++connects_;
    connCtx_ = ctx;
  }
  // The handler and the connect context stay, so fire() still reaches the handler after a
  // disconnect, until setEventHandler replaces it.
  void disconnect() override {
    MutexLock l(mu_);
    ++disconnects_;
  }
  std::optional<std::map<std::string, std::string>> cookies() const override;
  Result<IGThreadDetail> threadDetail(const ContextPtr& ctx, const IGThreadDetailVars& v) override;
  Result<IGMessageList> messageList(const ContextPtr& ctx, const IGMessageListVars& v) override;
  Result<IGThreadList> threadList(const ContextPtr& ctx, const IGThreadListVars& v) override;
  Result<IGTextSent> sendText(const ContextPtr& ctx, const IGTextSendVars& v) override;
  Result<IGMediaSent> sendMedia(const ContextPtr& ctx, const IGMediaSendVars& v) override;
  Outcome markRead(const ContextPtr& ctx, const IGMarkReadVars& v) override;
  Outcome markReadValidation(const ContextPtr& ctx, const IGMarkReadValidationVars& v) override;
  Outcome unsend(const ContextPtr& ctx, const IGUnsendVars& v) override;
  Outcome deleteThread(const ContextPtr& ctx, const IGDeleteThreadVars& v) override;
  Result<UploadedMedia> upload(const ContextPtr& ctx, const IGUploadVars& v) override;

  // Plays the connection: calls the installed handler, if any. nullopt when there was none.
  std::optional<Outcome> fire(const IGEvent& ev) {
    MutexLock call(callMu_);
    IGEventHandler h;
    {
      MutexLock l(mu_);
      // Copied out so that mu_ is free while the handler runs: the handler may call connect(),
      // disconnect() or loadInbox() on this client, which take mu_.
      h = handler_;
    }
    if (!h) return std::nullopt;
    return h(ev);
  }
  bool hasHandler() const {
    MutexLock l(mu_);
    return handler_ != nullptr;
  }
  int connects() const {
    MutexLock l(mu_);
    return connects_;
  }
  int disconnects() const {
    MutexLock l(mu_);
    return disconnects_;
  }
  ContextPtr connectContext() const {
    MutexLock l(mu_);
    return connCtx_;
  }
  // The context of the last inbox load.
  ContextPtr inboxContext() const {
    MutexLock l(mu_);
    return inboxCtx_;
  }

  const CookieSet cookieSet;

 private:
  // A plain reference: the FakeIG must outlive calls on its clients, even on those held elsewhere
  // by shared_ptr.
  FakeIG& p_;
  Mutex callMu_;
  mutable Mutex mu_;
  IGEventHandler handler_ GUARDED_BY(mu_);
  ContextPtr connCtx_ GUARDED_BY(mu_);
  ContextPtr inboxCtx_ GUARDED_BY(mu_);
  int connects_ GUARDED_BY(mu_) = 0;
  int disconnects_ GUARDED_BY(mu_) = 0;
  // Set by the first successful inbox load and not reset; until then ownMessagingId() answers 0.
  bool loaded_ GUARDED_BY(mu_) = false;
};

// The platform and the factory of its clients. Unscripted calls answer: an inbox of viewer
// "17841400000000001" (messaging id kOwnId) with an empty mailbox; a thread detail without a
// thread; empty pages; sends with server ids; an upload with an image id; success elsewhere.
class FakeIG final : public InstagramClientFactory {
 public:
  static constexpr int64_t kOwnId = 340282366841710300;

  // Options and client are appended under one lock, so options()[i] belongs to client(i) even when
  // several threads create clients. The list's shared_ptr keeps a client readable after the code
  // under test has let go of it.
  std::shared_ptr<InstagramClient> create(CookieSet cookies, const Logger&,
                                          IGClientOptions opt) override {
    auto c = std::make_shared<FakeIGClient>(std::move(cookies), *this);
    MutexLock l(mu_);
    options_.push_back(opt);
    clients_.push_back(c);
    return c;
  }

  IGOp<int, Result<IGInbox>> inbox{[](const int&) -> Result<IGInbox> { return inboxOf(); }};
  IGOp<IGThreadDetailVars, Result<IGThreadDetail>> detail{
      [](const IGThreadDetailVars&) -> Result<IGThreadDetail> { return IGThreadDetail{}; }};
  IGOp<IGMessageListVars, Result<IGMessageList>> messages{
      [](const IGMessageListVars&) -> Result<IGMessageList> { return IGMessageList{}; }};
  IGOp<IGThreadListVars, Result<IGThreadList>> threads{
      [](const IGThreadListVars&) -> Result<IGThreadList> { return IGThreadList{}; }};
  // The server id is built from the sender's own id, so a test can predict it: offlineThreadingId
  // "123" answers "mid.$123".
  IGOp<IGTextSendVars, Result<IGTextSent>> texts{[](const IGTextSendVars& v) -> Result<IGTextSent> {
    return IGTextSent{"mid.$" + v.offlineThreadingId, 0};
  }};
  IGOp<IGMediaSendVars, Result<IGMediaSent>> media{
      [](const IGMediaSendVars& v) -> Result<IGMediaSent> {
        return IGMediaSent{"mid.$" + v.offlineThreadingId};
      }};
  IGOp<IGMarkReadVars, Outcome> reads{[](const IGMarkReadVars&) { return Outcome(); }};
  IGOp<IGMarkReadValidationVars, Outcome> readChecks{
      [](const IGMarkReadValidationVars&) { return Outcome(); }};
  IGOp<IGUnsendVars, Outcome> unsends{[](const IGUnsendVars&) { return Outcome(); }};
  IGOp<IGDeleteThreadVars, Outcome> deletes{[](const IGDeleteThreadVars&) { return Outcome(); }};
  IGOp<IGUploadVars, Result<UploadedMedia>> uploads{
      [](const IGUploadVars&) -> Result<UploadedMedia> {
        UploadedMedia m;
        m.imageId = 9001;
        return m;
      }};

  // Read at each ownMessagingId() call, so it changes the answer of clients that are already
  // loaded too.
  void setOwnId(int64_t id) {
    MutexLock l(mu_);
    ownId_ = id;
  }
  // What every client's cookies() answers; by default its own cookie set.
  void setCookies(std::optional<std::map<std::string, std::string>> c) {
    MutexLock l(mu_);
    cookies_ = std::move(c);
    // A flag apart from the optional, because nullopt is itself an answer a test can set:
    // setCookies(nullopt) makes cookies() answer nullopt, not the client's own set.
    cookiesSet_ = true;
  }

  std::vector<std::shared_ptr<FakeIGClient>> clients() const {
    MutexLock l(mu_);
    return clients_;
  }
  std::shared_ptr<FakeIGClient> client(size_t i) const {
    MutexLock l(mu_);
    return i < clients_.size() ? clients_[i] : nullptr;
  }
  std::vector<IGClientOptions> options() const {
    MutexLock l(mu_);
    return options_;
  }

  static IGInbox inboxOf(std::string userId = "17841400000000001",
                         std::string fullName = "Người Dùng IG", IGThreadPage mailbox = {}) {
    IGInbox in;
    in.viewer.userId = std::move(userId);
    in.viewer.fullName = std::move(fullName);
    in.viewer.userName = "nguoidung";
    in.viewer.pictureUrl = "https://scontent.cdninstagram.com/p.jpg";
    in.viewer.hdPictureUrl = "https://scontent.cdninstagram.com/p_hd.jpg";
    in.mailbox = std::move(mailbox);
    return in;
  }

 private:
  friend class FakeIGClient;
  mutable Mutex mu_;
  std::vector<std::shared_ptr<FakeIGClient>> clients_ GUARDED_BY(mu_);
  std::vector<IGClientOptions> options_ GUARDED_BY(mu_);
  int64_t ownId_ GUARDED_BY(mu_) = kOwnId;
  std::optional<std::map<std::string, std::string>> cookies_ GUARDED_BY(mu_);
  bool cookiesSet_ GUARDED_BY(mu_) = false;
};

// The context is stored before the done() check, so inboxContext() shows a cancelled load too.
// Such a load returns before the op, so it neither uses up a queued answer nor adds to
// inbox.count().
inline Result<IGInbox> FakeIGClient::loadInbox(const ContextPtr& ctx) {
  {
    MutexLock l(mu_);
    inboxCtx_ = ctx;
  }
  if (ctx->done()) return Error("context ended", ErrKind::kCancelled);
  auto r = p_.inbox.call(0);
  // A failed load leaves loaded_ as it was: a client that never loaded keeps id 0, one that loaded
  // earlier keeps its id.
  if (r) {
    MutexLock l(mu_);
    loaded_ = true;
  }
  return r;
}
// The two locks are taken one after the other, not nested, so there is no order between the
// client's mu_ and the platform's to keep.
inline int64_t FakeIGClient::ownMessagingId() const {
  {
    MutexLock l(mu_);
    if (!loaded_) return 0;
  }
  MutexLock l(p_.mu_);
  return p_.ownId_;
}
inline std::optional<std::map<std::string, std::string>> FakeIGClient::cookies() const {
  MutexLock l(p_.mu_);
  if (p_.cookiesSet_) return p_.cookies_;
  return cookieSet.values;
}
// This and the calls below ignore the context: unlike loadInbox, they reach the op and are
// recorded even when the context has ended.
inline Result<IGThreadDetail> FakeIGClient::threadDetail(const ContextPtr&,
                                                         const IGThreadDetailVars& v) {
  return p_.detail.call(v);
}
inline Result<IGMessageList> FakeIGClient::messageList(const ContextPtr&,
                                                       const IGMessageListVars& v) {
  return p_.messages.call(v);
}
inline Result<IGThreadList> FakeIGClient::threadList(const ContextPtr&, const IGThreadListVars& v) {
  return p_.threads.call(v);
}
inline Result<IGTextSent> FakeIGClient::sendText(const ContextPtr&, const IGTextSendVars& v) {
  return p_.texts.call(v);
}
inline Result<IGMediaSent> FakeIGClient::sendMedia(const ContextPtr&, const IGMediaSendVars& v) {
  return p_.media.call(v);
}
inline Outcome FakeIGClient::markRead(const ContextPtr&, const IGMarkReadVars& v) {
  return p_.reads.call(v);
}
inline Outcome FakeIGClient::markReadValidation(const ContextPtr&,
                                                const IGMarkReadValidationVars& v) {
  return p_.readChecks.call(v);
}
inline Outcome FakeIGClient::unsend(const ContextPtr&, const IGUnsendVars& v) {
  return p_.unsends.call(v);
}
inline Outcome FakeIGClient::deleteThread(const ContextPtr&, const IGDeleteThreadVars& v) {
  return p_.deletes.call(v);
}
inline Result<UploadedMedia> FakeIGClient::upload(const ContextPtr&, const IGUploadVars& v) {
  return p_.uploads.call(v);
}

}  // namespace mx::test
