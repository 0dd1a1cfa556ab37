#include "account/account.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "base/fs.h"
#include "base/json.h"
#include "base/timer.h"
#include "clients/e2ee.h"
#include "clients/instagram.h"
#include "store/account_files.h"
#include "store/store.h"
#include "store/views.h"

namespace mx {

namespace {

// session.json as Account creation reads it: a missing file is no session, an unusable one is
// no session (or the fields that could be taken) with one warning, and the file is left alone.
Session loadSession(const std::filesystem::path& file, const Logger& log) {
  std::string bytes;
  FileRead r = readDataFile(file, bytes, kMaxSessionBytes);
  if (r.missing) return Session();
  std::string problem = r.failure;
  Session s;
  if (r.ok()) s = decodeSession(bytes, &problem);
  if (!problem.empty()) {
    log.warn("Tệp phiên hỏng hoặc không đọc được", {{"file", pathToUtf8(file)}, {"err", problem}});
  }
  return s;
}

}  // namespace

bool AccountHost::claimUser(int64_t uid, const Account& self, const std::function<void()>& commit) {
  MutexLock l(claimMu_);
  if (findByUID(uid, &self)) return false;
  commit();
  return true;
}

std::string_view shownState(std::string_view st) {
  return (st == state::kExpired || st == state::kCheckpoint) ? state::kError : st;
}

Account::Account(AccountHost& host, std::string id, std::filesystem::path d, Logger log)
    : ID(std::move(id)),
      dir(std::move(d)),
      b_(host),
      log_(std::move(log)),
      sessionFile_(std::make_unique<AtomicFile>(files::sessionFile(dir))),
      life_(Context::background(host.clock())),
      state_(state::kPaused) {}

Account::~Account() {
  {
    // Under runMu_, so that a restart can't start a new run behind this one's back.
    MutexLock lifecycle(runMu_);
    life_->cancel();
    RunParts run;
    {
      MutexLock l(mu_);
      run = takeRunLocked();
    }
    endRun(std::move(run));
  }
  runTasks_.joinAll();
}

std::shared_ptr<Account> Account::newAccount(AccountHost& host, const std::string& id) {
  auto dir = host.accountDir(id);
  Logger log = host.logger().with("acc", id);
  // Without its directory an account could never save anything: refuse it now, loudly.
  if (auto made = makeDirs(dir); !made) {
    log.error("Không tạo được thư mục nick",
              {{"dir", pathToUtf8(dir)}, {"err", made.error().text()}});
    return nullptr;
  }
  std::shared_ptr<Account> a(new Account(host, id, dir, log));
  a->sessionFile_->removeLeftover();
  Session s = loadSession(a->sessionFile_->path(), log);
  MutexLock l(a->mu_);
  a->sess_ = std::move(s);
  return a;
}

namespace {

// Reading a store takes a core and, for a while, a buffer as large as its file: the process
// reads at most one per core at a time, however many accounts want theirs at once.
class StoreReadSlots {
 public:
  StoreReadSlots() : free_(std::max(1u, std::thread::hardware_concurrency())) {}
  void acquire() EXCLUDES(mu_) {
    MutexLock l(mu_);
    while (free_ == 0) cv_.wait(mu_);
    --free_;
  }
  void release() EXCLUDES(mu_) {
    {
      MutexLock l(mu_);
      ++free_;
    }
    cv_.notifyOne();
  }

 private:
  Mutex mu_;
  CondVar cv_;
  unsigned free_ GUARDED_BY(mu_);
};

StoreReadSlots& storeReadSlots() {
  static StoreReadSlots slots;
  return slots;
}

}  // namespace

Store& Account::loadStore() const {
  MutexLock l(storeMu_);
  if (!st_) {
    StoreReadSlots& slots = storeReadSlots();
    slots.acquire();
    struct Release {
      StoreReadSlots& s;
      ~Release() { s.release(); }
    } release{slots};
    st_ = OpenStore(dir, b_.scheduler(), log_);
    loaded_.store(st_.get(), std::memory_order_release);
  }
  return *st_;
}

void Account::setState(std::string_view st, std::string msg, std::string openURL) {
  changeState(nullptr, st, std::move(msg), std::move(openURL));
}

void Account::setRunState(const ContextPtr& run, std::string_view st, std::string msg,
                          std::string openURL) {
  changeState(&run, st, std::move(msg), std::move(openURL));
}

void Account::changeState(const ContextPtr* run, std::string_view st, std::string msg,
                          std::string openURL) {
  // A purged account is gone for the host: a request that still holds it (a pause or a start
  // that waited for the purge) must not post a state for its id.
  if (life_->done()) return;
  {
    MutexLock l(mu_);
    // A run that was stopped or replaced meanwhile has no say any more.
    if (run && ctx_ != *run) return;
    bool changed = state_ != st || errMsg_ != msg;
    state_ = std::string(st);
    errMsg_ = msg;
    openURL_ = std::move(openURL);
    if (!changed) return;
  }
  log_.info("Đổi trạng thái", {{"state", st}, {"msg", msg}});
  b_.emit(statusEvent(b_.mode().appName(), ID, shownState(st)));
}

void Account::setStateQuietly(std::string_view st) {
  MutexLock l(mu_);
  state_ = std::string(st);
}

std::string Account::state() const {
  MutexLock l(mu_);
  return state_;
}

nlohmann::json Account::Status() const {
  // One definition of the record: the text the status route sends, read back.
  return nlohmann::json::parse(StatusText(), nullptr, /*allow_exceptions=*/false);
}

std::string Account::StatusText() const {
  MutexLock l(mu_);
  std::string out;
  out.reserve(160 + errMsg_.size() + openURL_.size() + sess_.Name.size() + sess_.Avatar.size());
  JsonWriter w(out);  // keys in ascending byte order, as dumpJSON writes them
  w.beginObject();
  w.key("e2ee");
  w.boolean(wa_ && wa_->isConnected());
  w.key("error");
  if (errMsg_.empty()) {
    w.null();
  } else {
    w.string(errMsg_);
  }
  w.key("has_creds");
  w.boolean(hasSessionCookies(sess_, b_.mode().instagram));
  w.key("me");
  w.beginObject();
  w.key("avatar");
  w.string(sess_.Avatar);
  w.key("id");
  w.string(sess_.UID == 0 ? std::string() : std::to_string(sess_.UID));
  w.key("name");
  w.string(sess_.Name);
  w.endObject();
  w.key("need_login");
  w.boolean(state_ == state::kExpired || state_ == state::kCheckpoint);
  w.key("open_url");
  w.string(openURL_);
  w.key("state");
  w.string(shownState(state_));
  w.endObject();
  return out;
}

bool Account::HasSession() const {
  MutexLock l(mu_);
  return hasSessionCookies(sess_, b_.mode().instagram);
}

int64_t Account::uid() const {
  MutexLock l(mu_);
  return sess_.UID;
}

Session Account::session() const {
  MutexLock l(mu_);
  return sess_;
}

ViewCtx Account::viewCtx(int64_t* ownUID) const {
  ViewCtx v;
  v.instagram = b_.mode().instagram;
  v.acc = ID;
  MutexLock l(mu_);
  v.ownName = sess_.Name;
  if (sess_.UID != 0) v.ownUID = std::to_string(sess_.UID);
  if (ownUID) *ownUID = sess_.UID;
  return v;
}

void Account::saveSession() {
  // A purged account's directory is gone, or already another account's.
  if (life_->done()) return;
  std::string bytes;
  uint64_t seq;
  {
    MutexLock l(mu_);
    bytes = encodeSession(sess_);
    seq = ++sessionSeq_;
  }
  if (auto st = sessionFile_->write(bytes, seq); !st) {
    log_.debug("Lưu phiên thất bại", {{"err", st.error().text()}});
  }
}

void Account::Start() {
  MutexLock run(runMu_);
  if (HasSession()) {
    startLocked(nullptr, nullptr);
  } else {
    setState(state::kLoggedOut, "", "");
  }
}

void Account::startWith(std::shared_ptr<MessengerClient> cli,
                        std::shared_ptr<const SyncTable> first) {
  MutexLock run(runMu_);
  startLocked(std::move(cli), std::move(first));
}

void Account::dropClient(const std::shared_ptr<MessengerClient>& cli) {
  if (!cli) return;
  cli->setEventHandler({});
  cli->disconnect();
}

void Account::startLocked(std::shared_ptr<MessengerClient> cli,
                          std::shared_ptr<const SyncTable> first) {
  // A purged account, or one being destroyed, never runs again.
  if (life_->done()) return;
  ++runGen_;
  ContextPtr ctx = Context::background(b_.clock());
  RunParts old;
  {
    MutexLock l(mu_);
    old = {std::exchange(ctx_, ctx), std::move(cli_), std::move(wa_), std::move(igc_)};
    ready_ = std::make_shared<Signal>();
    waReady_ = std::make_shared<Signal>();
  }
  // Cancelling runs the old run's callbacks on this thread: never under mu_.
  endRun(std::move(old));
  // Shown before this returns: a login or resume answered ok must not leave the account showing
  // "logged_out" or "paused" until the run's first attempt gets a thread.
  setRunState(ctx, state::kConnecting, "", "");
  runTasks_.spawn(
      [this, ctx, cli = std::move(cli), first = std::move(first), gen = storeUserGen()]() mutable {
        run(ctx, std::move(cli), std::move(first), gen);
      });
}

void Account::Stop() {
  MutexLock run(runMu_);
  stopLocked();
}

Account::RunParts Account::takeRunLocked() {
  ++runGen_;
  // A login's client waits for the run the login starts; any other stop makes it stale.
  igPre_.reset();
  return {std::move(ctx_), std::move(cli_), std::move(wa_), std::move(igc_)};
}

void Account::endRun(RunParts run) {
  if (run.ctx) run.ctx->cancel();
  dropClient(run.cli);
  if (run.wa) {
    run.wa->setEventHandler({});
    run.wa->disconnect();
  }
  if (run.ig) {
    // A late event of the old client is refused, and a refused disconnect stops its retrying.
    run.ig->setEventHandler(
        [](const IGEvent&) -> Outcome { return Error("event handler disabled"); });
    run.ig->disconnect();
  }
}

void Account::stopLocked() {
  RunParts run;
  {
    MutexLock l(mu_);
    run = takeRunLocked();
  }
  endRun(std::move(run));
  // The last save of a run: a failure here may be the last chance to hear of it. A store not
  // read yet has nothing to save.
  Store* st = loadedStore();
  if (auto saved = st ? st->Flush() : Outcome(); !saved) {
    log_.warn("Lưu kho tin nhắn khi dừng thất bại",
              {{"file", pathToUtf8(st->path())}, {"err", saved.error().text()}});
  }
}

void Account::Pause() {
  MutexLock run(runMu_);
  stopLocked();
  setState(state::kPaused, "", "");
}

bool Account::Resume() {
  MutexLock run(runMu_);
  bool has = HasSession();
  if (has && stopped()) startLocked(nullptr, nullptr);
  return has;
}

void Account::Logout() {
  MutexLock run(runMu_);
  // A purged account stays gone: its directory may belong to a new account of the same id.
  if (life_->done()) return;
  stopLocked();
  {
    MutexLock l(mu_);
    sess_.Cookies.reset();
  }
  saveSession();
  setState(state::kLoggedOut, "", "");
}

bool Account::retire(bool unlessLoggedIn) {
  MutexLock run(runMu_);
  if (life_->done() || (unlessLoggedIn && HasSession())) return false;
  stopLocked();
  // A login still under way finds life_ ended and doesn't hand over; without cookies, Start shows
  // "logged_out" instead of running the account from what remains in memory.
  life_->cancel();
  MutexLock l(mu_);
  sess_.Cookies.reset();
  return true;
}

void Account::removeFiles() {
  // Called from request tasks, never from a run task (it would join itself). The stopped run's
  // tasks end promptly, and once retired nothing can start new ones.
  runTasks_.joinAll();
  closeDB();
  // A request still holding the account may change its chats: nothing is written any more.
  store().close();
  removeAll(dir);
}

bool Account::spawnTask(std::function<void()> fn) {
  if (life_->done()) return false;
  runTasks_.spawn(std::move(fn));
  return true;
}

std::shared_ptr<Signal> Account::e2eeReady() const {
  MutexLock l(mu_);
  return ctx_ ? waReady_ : nullptr;
}

std::shared_ptr<MessengerClient> Account::client() const {
  MutexLock l(mu_);
  return cli_;
}

bool Account::stopped() const {
  MutexLock l(mu_);
  return ctx_ == nullptr;
}

}  // namespace mx
