// The one service object: shared configuration, the account table and the event queue.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "account/account.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/tasks.h"
#include "host/event_delivery.h"

namespace mx {

// The account-id pattern ^[A-Za-z0-9_]{1,40}$.
bool validAccountId(std::string_view id);

struct BridgeOptions {
  std::filesystem::path dataDir;
  std::string key;
  std::string eventURL;
  Mode mode;
  ClientFactories clients;
  Scheduler* scheduler = nullptr;  // null: the process-wide timer queue
  Clock* clock = nullptr;          // the clock of the start stagger; null: the real clock
  std::chrono::milliseconds startStagger{2000};
  ContextPtr stop;  // the process's stop request: loading the accounts ends early once it is done
  EventDeliveryOptions events;  // url and key are filled from the fields above
};

class Bridge final : public AccountHost {
 public:
  // Creates DATA_DIR/acc, loads every account directory (stopping early once opts.stop is done)
  // and starts event delivery.
  static std::unique_ptr<Bridge> NewBridge(BridgeOptions opts, Logger log);
  ~Bridge() override;

  // Accounts sorted by identifier in byte order; a snapshot.
  std::vector<std::shared_ptr<Account>> list() const EXCLUDES(mu_);
  // With create set, a missing account with a valid identifier is created ("logged_out"); none
  // when its directory can't be created.
  // *created (when given) tells whether this call created it.
  std::shared_ptr<Account> get(const std::string& id, bool create, bool* created = nullptr)
      EXCLUDES(mu_);
  // True when a new account id would share its directory with an existing account's, on a
  // system whose file names ignore case ("b" beside "B"); get() creates no such account.
  bool idClashes(const std::string& id) const EXCLUDES(mu_);
  // Stops the account for good (Account::retire), takes it out of the table and deletes its
  // directory; false when it was kept (unlessLoggedIn and it has a session) or purged already.
  // Only this very object is taken out and only its purge deletes the directory, so a purge
  // that comes late never touches a newer account of the same id; and no account of that id is
  // created while the directory is being deleted (get waits).
  bool purge(const std::shared_ptr<Account>& a, bool unlessLoggedIn = false) EXCLUDES(mu_);
  // The first account in list order other than except with a complete session holding that
  // user id.
  std::shared_ptr<Account> findByUID(int64_t uid, const Account* except = nullptr) const override;

  // Starts every account with a session, staggered; the rest show "logged_out".
  void StartAll();
  // Stops every account in identifier order.
  void StopAll();

  const std::string& key() const { return opts_.key; }
  const std::filesystem::path& dataDir() const { return opts_.dataDir; }

  // AccountHost
  const Mode& mode() const override { return opts_.mode; }
  const Logger& logger() const override { return log_; }
  std::filesystem::path accountDir(const std::string& id) const override;
  void emit(const nlohmann::json& event) override { events_->emit(event); }
  Scheduler& scheduler() override { return *scheduler_; }
  const ClientFactories& clients() const override { return opts_.clients; }
  Clock& clock() override { return opts_.clock ? *opts_.clock : Clock::real(); }

 private:
  Bridge(BridgeOptions opts, Logger log);
  // Reads the accounts' stores in the background, in parallel.
  void loadStores(std::vector<std::weak_ptr<Account>> accounts);

  const BridgeOptions opts_;
  const Logger log_;
  Scheduler* scheduler_;
  std::unique_ptr<EventDelivery> events_;
  const ContextPtr life_ = Context::background(opts_.clock ? *opts_.clock : Clock::real());

  mutable Mutex mu_;
  std::map<std::string, std::shared_ptr<Account>> accs_ GUARDED_BY(mu_);
  // Ids whose directory a purge is deleting; removed_ is signalled as each ends.
  std::set<std::string> removing_ GUARDED_BY(mu_);
  CondVar removed_;
  bool idClashesLocked(const std::string& id) const REQUIRES(mu_);

  TaskGroup tasks_;  // start-all tasks, store loaders; declared last so it is joined first
};

}  // namespace mx
