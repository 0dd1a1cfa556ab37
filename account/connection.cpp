// The connection loop of a run: attempts with back-off until the client's live connection is up,
// then the client's events drive the account.
#include <algorithm>
#include <random>
#include <string>

#include "account/account.h"
#include "account/classify.h"
#include "base/delayed.h"
#include "store/store.h"
#include "store/table.h"

namespace mx {

namespace {

// A run's n-th failed attempt (n from 1) waits 2^(min(n, 8) - 1) seconds plus a random extra of
// up to as much again.
constexpr int kBackoffCapExponent = 8;
// This many failures with HTTP status 400 in a row mean the session is gone.
constexpr int kBadRequestsMeaningExpired = 3;
constexpr std::chrono::milliseconds kRestartDelay = std::chrono::seconds(5);
// The thread top-up: how long it waits for the live connection, how many pages of older threads
// it asks for, and the thread count that is enough.
constexpr std::chrono::milliseconds kTopUpReadyWait = std::chrono::seconds(60);
constexpr int kTopUpPages = 3;
constexpr size_t kTopUpEnoughThreads = 120;

std::chrono::nanoseconds backoff(int failures, std::mt19937_64& rng) {
  std::chrono::nanoseconds base =
      std::chrono::seconds(int64_t{1} << (std::min(failures, kBackoffCapExponent) - 1));
  std::uniform_int_distribution<int64_t> extra(0, base.count());
  return base + std::chrono::nanoseconds(extra(rng));
}

size_t threadCount(Store& st) {
  MutexLock l(st.mu);
  return st.Threads.size();
}

}  // namespace

struct Account::Attempts {
  std::mt19937_64 rng{std::random_device{}()};
  int failures = 0;
  int badRequests = 0;
};

void Account::run(ContextPtr ctx, std::shared_ptr<MessengerClient> cli,
                  std::shared_ptr<const SyncTable> first, uint64_t userGen) {
  attempt(ctx, std::move(cli), std::move(first), userGen, std::make_shared<Attempts>());
}

void Account::attempt(const ContextPtr& ctx, std::shared_ptr<MessengerClient> cli,
                      std::shared_ptr<const SyncTable> first, uint64_t userGen,
                      std::shared_ptr<Attempts> so) {
  if (ctx->done()) return;
  setRunState(ctx, state::kConnecting, "", "");
  Outcome tried = b_.mode().instagram ? igConnect(ctx, userGen)
                                      : connectOnce(ctx, std::move(cli), std::move(first), userGen);
  if (tried || ctx->done()) return;

  ErrClass c = classifyErr(tried.error(), b_.mode());
  if (c.state == state::kError && isHttpStatus(tried.error(), 400)) {
    if (++so->badRequests >= kBadRequestsMeaningExpired) c = sessionNoLongerValid(b_.mode());
  } else {
    so->badRequests = 0;
  }
  log_.warn("Kết nối thất bại", {{"err", tried.error().text()}, {"state", c.state}});
  setRunState(ctx, c.state, c.msg, c.openURL);
  // An expired session or a checkpoint waits for the user; the run stays, idle.
  if (c.state != state::kError) return;

  ++so->failures;
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(backoff(so->failures, so->rng));
  // Every later attempt builds its own client.
  runTasks_.spawnAfter(ctx, wait,
                       [this, ctx, userGen, so] { attempt(ctx, nullptr, nullptr, userGen, so); });
}

Outcome Account::connectOnce(const ContextPtr& ctx, std::shared_ptr<MessengerClient> cli,
                             std::shared_ptr<const SyncTable> first, uint64_t userGen) {
  Session s = session();
  if (!cli) {
    auto& factory = b_.clients().messenger;
    if (!factory) return Error("no Messenger client in this build");
    cli = factory->create(makeCookies(s.Cookies.value_or(CookieTable{}), s.Platform, false),
                          clientLog());
    auto page = cli->loadInbox(ctx);
    if (!page) return page.error();
    {
      MutexLock l(mu_);
      // A run that ended during the load (a login handed over to another user) keeps out.
      if (ctx_ == ctx) {
        sess_.UID = page->user.id;
        sess_.Name = page->user.name;
        sess_.Avatar = page->user.avatarUrl;
      }
    }
    first = std::make_shared<const SyncTable>(std::move(page->table));
  }

  cli->setEventHandler([this, ctx, userGen](const ContextPtr& evCtx, const MetaEvent& ev) {
    onMeta(ctx, userGen, evCtx, ev);
  });
  std::shared_ptr<MessengerClient> replaced;
  {
    MutexLock l(mu_);
    // A run that was replaced or stopped meanwhile must not leave its client behind.
    if (ctx_ != ctx) {
      replaced = cli;
    } else {
      replaced = std::exchange(cli_, cli);
    }
  }
  dropClient(replaced);
  if (replaced == cli) return Error("run ended", ErrKind::kCancelled);

  if (first) applyFirstTable(*first, ctx, cli, userGen);
  if (auto up = cli->connect(ctx); !up) return up.error();

  std::shared_ptr<Signal> ready;
  {
    MutexLock l(mu_);
    ready = ready_;
  }
  startE2EE(ctx);
  topUpWhenReady(ctx, ready, userGen);

  if (auto current = cli->currentCookies(); current) {
    CookieTable cookies = cleanCookies(*current);
    if (auto xs = cookies.find("xs"); xs != cookies.end() && !xs->second.empty()) {
      MutexLock l(mu_);
      // A run stopped during the connect (a logout) must not bring the cookies back.
      if (ctx_ == ctx) sess_.Cookies = std::move(cookies);
    }
  }
  saveSession();
  return {};
}

void Account::onMeta(const ContextPtr& runCtx, uint64_t userGen, const ContextPtr& evCtx,
                     const MetaEvent& ev) {
  // The handler is removed before a client is dropped; this also covers an event that was
  // already on its way when the run ended.
  if (runCtx->done()) return;
  if (std::holds_alternative<MetaConnected>(ev) || std::holds_alternative<MetaReconnected>(ev)) {
    {
      MutexLock l(mu_);
      if (ready_ && ctx_ == runCtx) ready_->fire();
    }
    setRunState(runCtx, state::kConnected, "", "");
    catchUp(evCtx, userGen);
    historySync(evCtx);
  } else if (const auto* t = std::get_if<MetaTable>(&ev)) {
    applyTable(t->table, /*quiet=*/false, userGen);
  } else if (const auto* e = std::get_if<MetaPermanentError>(&ev)) {
    ErrClass c = classifyErr(e->error, b_.mode());
    if (c.state == state::kError) c.msg = "Messenger ngắt kết nối, đang thử lại";
    log_.warn("Kết nối bị ngắt hẳn", {{"err", e->error.text()}, {"state", c.state}});
    setRunState(runCtx, c.state, c.msg, c.openURL);
    if (c.state == state::kError) {
      runTasks_.spawn([this, gen = runGen_.load()] { restartLater(gen, kRestartDelay); });
    }
  } else if (std::holds_alternative<MetaSnapshotNeeded>(ev)) {
    log_.info("Luồng trực tiếp mất vị trí, bù tin ngay");
    catchUp(evCtx, userGen, /*now=*/true);
  } else if (std::holds_alternative<MetaDisconnected>(ev)) {
    setRunState(runCtx, state::kConnecting, "Mất kết nối, đang nối lại", "");
  }
}

void Account::restartLater(uint64_t gen, std::chrono::milliseconds wait) {
  {
    MutexLock run(runMu_);
    if (runGen_ != gen) return;
    stopLocked();
    gen = runGen_;
  }
  runTasks_.spawnAfter(life_, wait, [this, gen] {
    MutexLock run(runMu_);
    // A pause, logout, login or start during the wait decided otherwise.
    if (runGen_ != gen) return;
    if (HasSession()) {
      startLocked(nullptr, nullptr);
    } else {
      setState(state::kLoggedOut, "", "");
    }
  });
}

void Account::topUpWhenReady(const ContextPtr& ctx, const std::shared_ptr<Signal>& ready,
                             uint64_t userGen) {
  if (!ready) return;  // stopped meanwhile
  auto topUp = Delayed::arm(ctx, kTopUpReadyWait, [this, ctx, userGen](bool connected) {
    if (connected) {
      runTasks_.spawn([this, ctx, userGen] { syncLoop(ctx, userGen); });
    } else {
      log_.debug("Bỏ qua bổ sung danh sách chat: chưa kết nối xong sau 60 giây");
    }
  });
  // Fired under mu_ by the client's handler: runNow only starts the task.
  ready->onFire([topUp] { topUp->runNow(); });
}

void Account::syncLoop(const ContextPtr& ctx, uint64_t userGen) {
  auto cli = client();
  for (int page = 0; cli && page < kTopUpPages && !ctx->done(); ++page) {
    size_t before = threadCount(store());
    if (before >= kTopUpEnoughThreads) break;
    auto more = cli->fetchMoreThreads(ctx, kSyncGroupMain);
    if (!more || !*more) break;
    applyTable(**more, /*quiet=*/true, userGen);
    if (threadCount(store()) <= before) break;
  }
  fixNames(ctx);
}

void Account::applyTable(const SyncTable& table, bool quiet, std::optional<uint64_t> userGen,
                         std::vector<std::string>* added) {
  int64_t own = 0;
  const ViewCtx v = viewCtx(&own);
  auto names = applySyncTable(
      store(), &table, own, quiet, v, [this](nlohmann::json ev) { b_.emit(ev); }, userGen, added);
  if (!names.empty()) learnNames(names);
}

}  // namespace mx
