#include "host/bridge.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/fs.h"
#include "base/tasks.h"
#include "base/timer.h"
#include "store/account_files.h"

namespace mx {

namespace fs = std::filesystem;

bool validAccountId(std::string_view id) {
  if (id.empty() || id.size() > 40) return false;
  // The id names the account's directory: a device name (NUL, CON... on Windows) can't.
  return std::all_of(id.begin(), id.end(),
                     [](char c) {
                       return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                              (c >= '0' && c <= '9') || c == '_';
                     }) &&
         !reservedFileName(id);
}

Bridge::Bridge(BridgeOptions opts, Logger log)
    : opts_(std::move(opts)),
      log_(std::move(log)),
      scheduler_(opts_.scheduler ? opts_.scheduler : &TimerQueue::shared()) {}

std::unique_ptr<Bridge> Bridge::NewBridge(BridgeOptions opts, Logger log) {
  std::unique_ptr<Bridge> b(new Bridge(std::move(opts), std::move(log)));
  EventDeliveryOptions ev = b->opts_.events;
  ev.url = b->opts_.eventURL;
  ev.key = b->opts_.key;
  b->events_ = std::make_unique<EventDelivery>(std::move(ev), b->log_);

  fs::path accDir = files::accountsDir(b->opts_.dataDir);
  if (auto made = makeDirs(accDir); !made) {
    b->log_.error("Không tạo được thư mục dữ liệu",
                  {{"dir", pathToUtf8(accDir)}, {"err", made.error().text()}});
  } else if (auto writable = checkWritableDir(accDir); !writable) {
    // Accounts still load and run; every save will fail until this is fixed.
    b->log_.warn("Thư mục dữ liệu không ghi được",
                 {{"dir", pathToUtf8(accDir)}, {"err", writable.error().text()}});
  }
  std::error_code ec;
  std::vector<std::string> ids;
  for (fs::directory_iterator it(accDir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeEc;
    if (!it->is_directory(typeEc)) continue;
    std::string name = pathToUtf8(it->path().filename());
    if (validAccountId(name)) ids.push_back(std::move(name));
  }
  b->log_.debug("Nạp tài khoản", {{"total", ids.size()}});
  std::vector<std::weak_ptr<Account>> made;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (b->opts_.stop && b->opts_.stop->done()) {
      b->log_.info("Dừng nạp tài khoản", {{"loaded", i}, {"total", ids.size()}});
      break;
    }
    auto a = Account::newAccount(*b, ids[i]);
    if (!a) continue;  // newAccount said why
    made.push_back(a);
    MutexLock l(b->mu_);
    b->accs_.emplace(ids[i], std::move(a));
  }
  b->loadStores(std::move(made));
  return b;
}

// Reading a store is most of an account's start-up, and one store takes one core. The port
// opens without waiting for them: one loader per core reads the stores in the background, each
// taking the next account in line, and whatever needs a store before its loader got to it
// reads it or waits for it (Account::store).
void Bridge::loadStores(std::vector<std::weak_ptr<Account>> accounts) {
  if (accounts.empty()) return;
  struct Line {
    std::vector<std::weak_ptr<Account>> accounts;
    std::atomic<size_t> next{0}, read{0};
    std::atomic<bool> told{false};
  };
  auto line = std::make_shared<Line>();
  line->accounts = std::move(accounts);
  const size_t total = line->accounts.size();
  const size_t loaders = std::min<size_t>(total, std::max(1u, std::thread::hardware_concurrency()));
  for (size_t t = 0; t < loaders; ++t) {
    tasks_.spawn([this, line, total] {
      for (size_t i = line->next++; i < total; i = line->next++) {
        if (life_->done() || (opts_.stop && opts_.stop->done())) {
          // A stop: the stores not read yet are read by whatever needs them, if anything does.
          if (!line->told.exchange(true)) {
            log_.info("Dừng đọc kho tin nhắn", {{"read", line->read.load()}, {"total", total}});
          }
          return;
        }
        if (auto a = line->accounts[i].lock()) a->store();
        ++line->read;
      }
    });
  }
}

Bridge::~Bridge() {
  life_->cancel();
  tasks_.joinAll();
  // The accounts are destroyed outside mu_: an account's end takes its run lock, which comes
  // before mu_ (a login claims its user under both).
  std::map<std::string, std::shared_ptr<Account>> accs;
  {
    MutexLock l(mu_);
    accs.swap(accs_);
  }
  accs.clear();
  events_.reset();
}

fs::path Bridge::accountDir(const std::string& id) const {
  return files::accountDir(opts_.dataDir, id);
}

std::vector<std::shared_ptr<Account>> Bridge::list() const {
  MutexLock l(mu_);
  std::vector<std::shared_ptr<Account>> out;
  out.reserve(accs_.size());
  for (const auto& [id, a] : accs_) out.push_back(a);  // std::map: byte order
  return out;
}

std::shared_ptr<Account> Bridge::get(const std::string& id, bool create, bool* created) {
  if (created) *created = false;
  MutexLock l(mu_);
  if (auto it = accs_.find(id); it != accs_.end()) return it->second;
  // A new account must not share the directory with one being deleted.
  while (create && removing_.count(id)) removed_.wait(mu_);
  if (auto it = accs_.find(id); it != accs_.end()) return it->second;
  if (!create || !validAccountId(id) || idClashesLocked(id)) return nullptr;
  auto a = Account::newAccount(*this, id);
  if (!a) return nullptr;  // its directory can't be created; newAccount said why
  a->setStateQuietly(state::kLoggedOut);
  accs_.emplace(id, a);
  if (created) *created = true;
  return a;
}

bool Bridge::idClashes(const std::string& id) const {
  MutexLock l(mu_);
  return idClashesLocked(id);
}

bool Bridge::idClashesLocked(const std::string& id) const {
  if (!fileNamesIgnoreCase() || accs_.count(id)) return false;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  for (const auto& [other, a] : accs_) {
    if (std::equal(other.begin(), other.end(), id.begin(), id.end(),
                   [&](char x, char y) { return lower(x) == lower(y); })) {
      return true;
    }
  }
  return false;
}

bool Bridge::purge(const std::shared_ptr<Account>& a, bool unlessLoggedIn) {
  if (!a->retire(unlessLoggedIn)) return false;
  {
    MutexLock l(mu_);
    auto it = accs_.find(a->ID);
    // Retired just now, so still the entry: only purges take entries out, and only the first
    // purge of an account gets past retire.
    if (it == accs_.end() || it->second != a) return true;
    accs_.erase(it);
    removing_.insert(a->ID);
  }
  a->removeFiles();
  MutexLock l(mu_);
  removing_.erase(a->ID);
  removed_.notifyAll();
  return true;
}

std::shared_ptr<Account> Bridge::findByUID(int64_t uid, const Account* except) const {
  for (auto& a : list()) {
    if (a.get() != except && a->uid() == uid && a->HasSession()) return a;
  }
  return nullptr;
}

void Bridge::StartAll() {
  std::chrono::milliseconds delay{0};
  for (auto& a : list()) {
    if (!a->HasSession()) {
      a->setStateQuietly(state::kLoggedOut);
      continue;
    }
    a->setStateQuietly(state::kPaused);
    // A weak reference: the task must not keep an account alive that was removed meanwhile.
    // The wait is a timer: no thread waits for an account's turn.
    tasks_.spawnAfter(life_, delay, [weak = std::weak_ptr<Account>(a)] {
      if (auto acc = weak.lock()) acc->Start();
    });
    delay += opts_.startStagger;
  }
}

void Bridge::StopAll() {
  life_->cancel();  // start-all turns still to come must not start accounts any more
  tasks_.joinAll();
  for (auto& a : list()) a->Stop();
}

}  // namespace mx
