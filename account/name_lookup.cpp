// Chat names: looking up the people behind placeholder-named chats.
#include "account/name_lookup.h"

#include <charconv>
#include <chrono>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "account/account.h"
#include "base/clock.h"
#include "store/store.h"
#include "store/views.h"

namespace mx {

using namespace std::chrono_literals;

namespace {

// A look-up that failed is repeated no sooner than this; one that worked, no sooner than that.
constexpr std::chrono::milliseconds kRetryAfterFailure = 45s;
constexpr std::chrono::milliseconds kRetryAfterSuccess = 30min;
// A look-up's own time limit.
constexpr std::chrono::milliseconds kLookupTimeout = 20s;
// The waits before a learning task's attempts.
constexpr std::chrono::milliseconds kLearnWaits[] = {0s, 60s, 180s, 600s};
// fixNames asks for this many chats at most, this far apart.
constexpr size_t kFixMaxLookups = 40;
constexpr std::chrono::milliseconds kFixSpacing = 400ms;

struct NameTry {
  SteadyTime at;  // the last look-up's start, or its success
  bool ok = false;
};

// Both records, shared by all accounts and kept across account stops.
class NameRecords {
 public:
  // Whether a look-up of key started (or worked) too recently to ask again at now.
  bool tooSoon(const std::string& key, SteadyTime now) EXCLUDES(mu_) {
    MutexLock l(mu_);
    auto it = tries_.find(key);
    if (it == tries_.end()) return false;
    auto spacing = it->second.ok ? kRetryAfterSuccess : kRetryAfterFailure;
    return now - it->second.at < spacing;
  }
  void record(const std::string& key, NameTry t) EXCLUDES(mu_) {
    MutexLock l(mu_);
    tries_[key] = t;
  }
  // Adds key to the learning set; false when it was there already.
  bool startLearning(const std::string& key) EXCLUDES(mu_) {
    MutexLock l(mu_);
    return learning_.insert(key).second;
  }
  void endLearning(const std::string& key) EXCLUDES(mu_) {
    MutexLock l(mu_);
    learning_.erase(key);
  }
  bool learning(const std::string& key) const EXCLUDES(mu_) {
    MutexLock l(mu_);
    return learning_.count(key) != 0;
  }
  size_t learningCount() const EXCLUDES(mu_) {
    MutexLock l(mu_);
    return learning_.size();
  }
  void reset() EXCLUDES(mu_) {
    MutexLock l(mu_);
    tries_.clear();
    learning_.clear();
  }

 private:
  mutable Mutex mu_;
  std::unordered_map<std::string, NameTry> tries_ GUARDED_BY(mu_);
  std::unordered_set<std::string> learning_ GUARDED_BY(mu_);
};

NameRecords& records() {
  static NameRecords* r = new NameRecords;  // never destroyed: timers may still reach it at exit
  return *r;
}

std::string lookupKey(const std::string& acc, const std::string& threadId) {
  return acc + "|" + threadId;
}

// The thread id as a person's user id; none when it isn't a positive decimal number.
std::optional<int64_t> personId(const std::string& threadId) {
  int64_t id = 0;
  const char* end = threadId.data() + threadId.size();
  auto [p, ec] = std::from_chars(threadId.data(), end, id);
  if (ec != std::errc() || p != end || id == 0) return std::nullopt;
  return id;
}

}  // namespace

namespace names {

bool learning(const std::string& key) { return records().learning(key); }
size_t learningCount() { return records().learningCount(); }
void resetForTests() { records().reset(); }

}  // namespace names

// One learning task: up to four look-ups of one chat. Its waits are timers of the account's
// clock, so a waiting task holds no thread; each attempt runs as a task of the account. It ends
// (and leaves the learning set) after its last attempt, when the chat no longer needs a name,
// when an attempt finds the account stopped (one stopped and started again meanwhile goes on),
// or when the account is destroyed.
class NameLearner : public std::enable_shared_from_this<NameLearner> {
 public:
  NameLearner(std::weak_ptr<Account> acc, std::string threadId, std::string key, ContextPtr life,
              Clock& clock)
      : acc_(std::move(acc)),
        threadId_(std::move(threadId)),
        key_(std::move(key)),
        life_(std::move(life)),
        clock_(clock) {}
  ~NameLearner() { finish(/*fromLifeEnd=*/true); }

  // Follows the account's life and starts the first attempt on a task of acc (the account
  // itself).
  void begin(Account& acc) EXCLUDES(mu_) {
    uint64_t id = life_->onDone([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->finish(/*fromLifeEnd=*/true);
    });
    {
      MutexLock l(mu_);
      if (done_) return;  // the account was going already
      lifeCallback_ = id;
    }
    spawnAttempt(acc);
  }

 private:
  bool done() const EXCLUDES(mu_) {
    MutexLock l(mu_);
    return done_;
  }

  void spawnAttempt(Account& acc) {
    acc.runTasks_.spawn([self = shared_from_this(), a = &acc] { self->attempt(*a); });
  }

  // On a task of the account, which its destructor joins: the account outlives this call.
  void attempt(Account& acc) EXCLUDES(mu_) {
    if (done() || life_->done() || acc.stopped()) return finish(false);
    acc.askName(threadId_);
    if (settled(acc)) return finish(false);
    size_t next;
    {
      MutexLock l(mu_);
      next = ++attempts_;
    }
    if (next >= std::size(kLearnWaits)) return finish(false);
    arm(kLearnWaits[next]);
  }

  // The chat is gone, a group, or has a name: nothing left to learn.
  bool settled(Account& acc) {
    Store& st = acc.store();
    MutexLock l(st.mu);
    const Thread* t = st.findThread(threadId_);
    return !t || t->Group || !badName(t->Name);
  }

  // The clock is called without mu_ held: the clock may drop a timer (and with it the last
  // reference to this learner, whose destructor takes mu_) while holding its own lock.
  void arm(std::chrono::milliseconds wait) EXCLUDES(mu_) {
    if (done()) return;
    auto timer =
        clock_.at(clock_.steadyNow() + wait, [self = shared_from_this()] { self->fire(); });
    MutexLock l(mu_);
    if (!done_) std::swap(timer_, timer);
    // A finish that came meanwhile: the new timer goes with `timer` below, after mu_ is released
    // (locals are destroyed in reverse order).
  }

  // On the clock's timer thread: only hands the attempt to a task of the account.
  void fire() {
    if (done() || life_->done()) return finish(false);
    auto acc = acc_.lock();
    if (!acc) return finish(false);
    spawnAttempt(*acc);
  }

  // Leaves the learning set and drops the timer, once. fromLifeEnd: called by the end of the
  // account's life, whose callbacks may not be removed from inside.
  void finish(bool fromLifeEnd) EXCLUDES(mu_) {
    std::shared_ptr<void> timer;
    std::optional<uint64_t> callback;
    {
      MutexLock l(mu_);
      if (done_) return;
      done_ = true;
      timer = std::move(timer_);
      if (!fromLifeEnd) callback = lifeCallback_;
    }
    records().endLearning(key_);
    if (callback) life_->removeCallback(*callback);
  }

  const std::weak_ptr<Account> acc_;
  const std::string threadId_;
  const std::string key_;
  const ContextPtr life_;
  Clock& clock_;

  mutable Mutex mu_;
  bool done_ GUARDED_BY(mu_) = false;
  size_t attempts_ GUARDED_BY(mu_) = 0;
  std::shared_ptr<void> timer_ GUARDED_BY(mu_);  // dropping it cancels the wait
  std::optional<uint64_t> lifeCallback_ GUARDED_BY(mu_);
};

bool Account::askName(const std::string& threadId) {
  if (b_.mode().instagram) return false;
  auto person = personId(threadId);
  if (!person) return false;
  const std::string key = lookupKey(ID, threadId);
  Clock& clock = b_.clock();
  if (records().tooSoon(key, clock.steadyNow())) return false;
  // Noted before the client is taken: an answer to an earlier user's client is never applied
  // to the next user's chats.
  const uint64_t userGen = storeUserGen();
  auto cli = client();
  if (!cli) return false;
  records().record(key, {clock.steadyNow(), false});

  // What the chat showed before: applying the answer may already fill a placeholder name from
  // the new contact, and that counts as a rename too.
  std::optional<std::pair<std::string, std::string>> before;
  {
    MutexLock l(store().mu);
    if (const Thread* t = store().findThread(threadId)) before.emplace(t->Name, t->Avatar);
  }

  // Its own time limit, not the caller's; it still ends when the account is destroyed.
  auto ctx = Context::withTimeout(life_, kLookupTimeout);
  auto answer = cli->executeTasks(ctx, {GetContactTask{*person}});
  if (!answer || !*answer) return false;
  records().record(key, {clock.steadyNow(), true});
  applyTable(**answer, /*quiet=*/true, userGen);

  std::optional<nlohmann::json> renamed;
  const ViewCtx v = viewCtx();
  {
    MutexLock l(store().mu);
    if (store().userGen != userGen) return false;
    Thread* t = store().findThread(threadId);
    auto c = store().Contacts.find(threadId);
    if (t && !t->Group && c != store().Contacts.end() && !badName(c->second.Name)) {
      Thread& th = *t;
      const Contact& co = c->second;
      bool changed = false;
      if (th.Name != co.Name) {
        th.Name = co.Name;
        changed = true;
      }
      if (!co.Avatar.empty() && th.Avatar != co.Avatar) {
        th.Avatar = co.Avatar;
        changed = true;
      }
      if (changed) store().markDirty();
      if (changed || (before && std::make_pair(th.Name, th.Avatar) != *before)) {
        renamed = renameEvent(th, v);
      }
    }
  }
  if (!renamed) return false;
  b_.emit(*renamed);
  return true;
}

void Account::learnName(const std::string& threadId) {
  if (b_.mode().instagram) return;
  // A stopped account would end the task before its first attempt.
  if (stopped()) return;
  std::string key = lookupKey(ID, threadId);
  if (!records().startLearning(key)) return;
  auto learner =
      std::make_shared<NameLearner>(weak_from_this(), threadId, std::move(key), life_, b_.clock());
  learner->begin(*this);
}

void Account::fixNames(const ContextPtr& ctx) {
  std::vector<std::string> unnamed;
  {
    MutexLock l(store().mu);
    bool filled = false;
    for (auto& [tid, t] : store().Threads) {
      if (t.Group || !badName(t.Name)) continue;
      auto c = store().Contacts.find(t.TID);
      if (c == store().Contacts.end() || badName(c->second.Name)) {
        unnamed.push_back(t.TID);
        continue;
      }
      t.Name = c->second.Name;
      if (t.Avatar.empty()) t.Avatar = c->second.Avatar;
      filled = true;
    }
    if (filled) store().markDirty();
  }
  if (unnamed.size() > kFixMaxLookups) unnamed.resize(kFixMaxLookups);
  askNamesSpaced(ctx, std::make_shared<const std::vector<std::string>>(std::move(unnamed)), 0);
}

void Account::askNamesSpaced(const ContextPtr& ctx,
                             std::shared_ptr<const std::vector<std::string>> tids, size_t next) {
  if (next >= tids->size() || ctx->done()) return;
  askName((*tids)[next]);
  if (next + 1 == tids->size()) return;
  runTasks_.spawnAfter(ctx, kFixSpacing,
                       [this, ctx, tids, next] { askNamesSpaced(ctx, tids, next + 1); });
}

}  // namespace mx
