// The account's end-to-end encrypted side: its device and key store (e2ee.db), the connection
// of its E2EE client with back-off, and the client's lifecycle events.
#include "clients/e2ee.h"

#include <algorithm>
#include <chrono>
#include <variant>

#include "account/account.h"
#include "base/fs.h"
#include "base/overload.h"
#include "store/account_files.h"
#include "store/views.h"

namespace mx {
namespace {

using namespace std::chrono_literals;

// The n-th failed attempt (n from 0) waits 2^(n+2) seconds, at most 256.
std::chrono::milliseconds e2eeBackoff(int n) {
  return std::chrono::seconds(int64_t{1} << std::min(n + 2, 8));
}

// The registration's refusal that means the device's keys are of no more use.
bool registrationUnauthorized(const Error& err) {
  for (const Error* e = &err; e; e = e->cause()) {
    if (e->kind() == ErrKind::kUnauthorized &&
        e->text().find("unexpected status code 401") != std::string::npos) {
      return true;
    }
  }
  return false;
}

bool allZero(const std::array<uint8_t, 16>& id) {
  return std::all_of(id.begin(), id.end(), [](uint8_t b) { return b == 0; });
}

}  // namespace

std::shared_ptr<WAClient> Account::waClient() const {
  MutexLock l(mu_);
  return wa_;
}

void Account::startE2EE(const ContextPtr& ctx) {
  // Instagram has no E2EE side, and a service started without key stores has none either.
  if (b_.mode().instagram || !b_.clients().e2ee) return;
  std::shared_ptr<Signal> ready;
  {
    MutexLock l(mu_);
    if (ctx_ != ctx) return;
    ready = ready_;
  }
  // The first attempt waits for the Messenger connection; no thread waits meanwhile. ready
  // fires under mu_: this only arms a task.
  ready->onFire(
      [this, ctx] { runTasks_.spawnAfter(ctx, 0ms, [this, ctx] { e2eeAttempt(ctx, 0); }); });
}

void Account::e2eeAttempt(const ContextPtr& ctx, int n) {
  if (ctx->done()) return;
  Outcome r = connectE2EE(ctx);
  if (r.ok() || ctx->done()) return;
  log_.warn("Kết nối E2EE thất bại", {{"err", r.error().text()}, {"attempt", n}});
  if (n == 0 && registrationUnauthorized(r.error())) {
    // The service no longer knows the device: the next attempt registers a new one.
    {
      MutexLock l(mu_);
      sess_.WADeviceID = 0;
    }
    resetE2EEStore();
    saveSession();
  }
  runTasks_.spawnAfter(ctx, e2eeBackoff(n), [this, ctx, n] { e2eeAttempt(ctx, n + 1); });
}

Outcome Account::connectE2EE(const ContextPtr& ctx) {
  auto db = openDB();
  if (!db) return Error::wrap("mở kho khoá: ", db.error());
  auto cli = client();
  if (!cli) return Error("chưa kết nối");

  int64_t uid = 0;
  uint16_t deviceNumber = 0;
  std::shared_ptr<WADevice> device;
  {
    MutexLock l(mu_);
    uid = sess_.UID;
    deviceNumber = sess_.WADeviceID;
    device = waDev_;
  }
  if (!device && deviceNumber != 0) {
    WAAddress own{std::to_string(uid), deviceNumber, std::string(kWAServerUser)};
    auto stored = (*db)->getDevice(ctx, own);
    if (!stored) return stored.error();
    device = *stored;  // null when e2ee.db lost it
  }
  const bool fresh = !device;
  if (fresh) {
    auto made = (*db)->newDevice();
    if (!made) return made.error();
    device = *made;
    if (auto native = cli->nativeDeviceId(); native && !allZero(*native)) {
      device->fbDeviceId = native;
    }
  }
  cli->setDevice(device);

  if (fresh) {
    log_.info("Đăng ký thiết bị E2EE mới");
    if (auto reg = cli->registerE2EEDevice(ctx, uid); !reg) {
      return Error::wrap("đăng ký E2EE: ", reg.error());
    }
    if (device->address.device == 0) {
      return Error("đăng ký E2EE: không nhận được số thiết bị", ErrKind::kBadResponse);
    }
    if (auto saved = (*db)->saveDevice(ctx, device); !saved) return saved.error();
    {
      MutexLock l(mu_);
      // A stop or a change of user meanwhile: the number belongs to nobody's session now.
      if (ctx_ != ctx) return Error("run ended", ErrKind::kCancelled);
      sess_.WADeviceID = device->address.device;
    }
    saveSession();
  }

  auto prepared = cli->prepareE2EE();
  if (!prepared) return prepared.error();
  std::shared_ptr<WAClient> wa = std::move(*prepared);
  wa->setEventHandler([this, ctx](const WAEvent& ev) {
    // Events of a client whose run ended are dropped: Stop disconnects it.
    if (ctx->done()) return;
    std::visit(Overload{
                   [&](const WAConnectedEvent&) { onWAConnected(ctx); },
                   [&](const WADisconnectedEvent&) { log_.info("Ngắt E2EE"); },
                   [&](const WALoggedOutEvent&) { onWALoggedOut(ctx); },
                   [&](const WAReceiptEvent& e) { onSecureReceipt(e); },
                   [&](const WAUndecryptableEvent& e) { onUndecryptable(e); },
                   [&](const WAMessageEvent& e) { onSecureMessage(e); },
               },
               ev);
  });
  {
    MutexLock l(mu_);
    // A run stopped or replaced meanwhile must not leave its client behind.
    if (ctx_ != ctx) return Error("run ended", ErrKind::kCancelled);
    waDev_ = device;
    wa_ = wa;
  }
  if (auto up = wa->connect(); !up) {
    MutexLock l(mu_);
    if (wa_ == wa) wa_.reset();
    return up.error();
  }
  return {};
}

Result<std::shared_ptr<WAStore>> Account::openDB() {
  MutexLock db(dbMu_);
  if (waDB_) return waDB_;
  const auto& factory = b_.clients().e2ee;
  if (!factory) return Error("no E2EE key store in this build");
  const std::filesystem::path file = files::keyStoreFile(dir);
  const Logger dbLog = log_.with("component", "e2ee-db");

  auto open = [&]() -> Result<std::shared_ptr<WAStore>> {
    auto st = factory->open(file, dbLog);
    if (!st) return st.error();
    if (auto up = (*st)->upgrade(Context::background()); !up) {
      (*st)->close();
      return up.error();
    }
    return st;
  };
  auto st = open();
  if (!st && is(st.error(), ErrKind::kCorrupt)) {
    // Kept for whoever wants to look at it, and out of the way: a damaged file would fail every
    // attempt for ever. The new store has no device, so the next connection registers one.
    const std::string suffix = ".damaged-" + std::to_string(b_.clock().unixSeconds());
    auto moveAside = [&](const std::filesystem::path& from) {
      std::filesystem::path to = from;
      to += suffix;
      return replaceFile(from, to);
    };
    Outcome moved = moveAside(file);
    for (const char* side : files::kKeyStoreSideSuffixes) {
      (void)moveAside(files::keyStoreSideFile(dir, side));
    }
    log_.warn("Kho khoá E2EE hỏng, đã chuyển sang bên và tạo kho mới",
              {{"err", st.error().text()}, {"moved", moved.ok()}});
    {
      MutexLock l(mu_);
      sess_.WADeviceID = 0;
      waDev_.reset();
    }
    saveSession();
    st = open();
  }
  if (!st) return st.error();
  waDB_ = *st;
  return waDB_;
}

void Account::closeDB() {
  MutexLock db(dbMu_);
  if (waDB_) waDB_->close();
  waDB_.reset();
  MutexLock l(mu_);
  waDev_.reset();
}

void Account::resetE2EEStore() {
  closeDB();
  (void)removeFile(files::keyStoreFile(dir));
  for (const char* side : files::kKeyStoreSideSuffixes) {
    (void)removeFile(files::keyStoreSideFile(dir, side));
  }
}

void Account::onWAConnected(const ContextPtr& runCtx) {
  {
    MutexLock l(mu_);
    if (ctx_ == runCtx && waReady_) waReady_->fire();  // firing twice is harmless
  }
  log_.info("Đã kết nối E2EE");
  b_.emit(statusRecordEvent(b_.mode().appName(), ID, Status()));
}

void Account::onWALoggedOut(const ContextPtr& runCtx) {
  log_.warn("Thiết bị E2EE bị đăng xuất – đăng ký lại");
  {
    MutexLock l(mu_);
    if (waRecovering_) return;  // one recovery at a time
    waRecovering_ = true;
  }
  // Off the client's event task: the recovery disconnects that client.
  runTasks_.spawn([this, runCtx] { recoverLoggedOutDevice(runCtx); });
}

void Account::recoverLoggedOutDevice(const ContextPtr& runCtx) {
  std::shared_ptr<WAClient> old;
  {
    MutexLock l(mu_);
    sess_.WADeviceID = 0;
    if (ctx_ == runCtx) old = std::exchange(wa_, nullptr);
  }
  // The old client goes first, so nothing writes into the store while it is deleted.
  if (old) {
    old->setEventHandler({});
    old->disconnect();
  }
  resetE2EEStore();
  saveSession();
  {
    MutexLock l(mu_);
    waRecovering_ = false;
  }
  if (!runCtx->done()) e2eeAttempt(runCtx, 0);
}

}  // namespace mx
