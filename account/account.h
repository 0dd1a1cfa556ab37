// One logged-in nick: its directory, session, chat store, clients and connection state.
#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "account/mode.h"
#include "account/session.h"
#include "base/context.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/tasks.h"
#include "clients/factories.h"

namespace mx {

class Store;
class Scheduler;

// What an account needs from the service that owns it (the Bridge).
class AccountHost {
 public:
  virtual ~AccountHost() = default;
  virtual const Mode& mode() const = 0;
  virtual const Logger& logger() const = 0;
  virtual std::filesystem::path accountDir(const std::string& id) const = 0;
  // Queues an event for the host application; never blocks.
  virtual void emit(const nlohmann::json& event) = 0;
  virtual Scheduler& scheduler() = 0;
  // The platform clients' factories the service was started with.
  virtual const ClientFactories& clients() const = 0;
};

// Account states as stored; "expired" and "checkpoint" are shown as "error" outside.
namespace state {
inline constexpr std::string_view kPaused = "paused";
inline constexpr std::string_view kLoggedOut = "logged_out";
inline constexpr std::string_view kConnecting = "connecting";
inline constexpr std::string_view kConnected = "connected";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kExpired = "expired";
inline constexpr std::string_view kCheckpoint = "checkpoint";
}  // namespace state

// The state as the status record and the status event show it.
std::string_view shownState(std::string_view state);

class Account {
 public:
  // Creates the directory (0700), opens the store and loads session.json; state "paused".
  // Null, with an error logged, when the directory can't be created.
  static std::shared_ptr<Account> newAccount(AccountHost& host, const std::string& id);
  ~Account();
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  const std::string ID;
  const std::filesystem::path dir;

  // --- State and status ---
  // The only way the state changes; logs and posts a status event when state or message
  // changed.
  void setState(std::string_view st, std::string msg, std::string openURL) EXCLUDES(mu_);
  // Direct assignment at start-up and account creation: no event, no log line.
  void setStateQuietly(std::string_view st) EXCLUDES(mu_);
  std::string state() const EXCLUDES(mu_);
  // The status record the API shows.
  nlohmann::json Status() const EXCLUDES(mu_);
  // The same record as JSON text (dumpJSON's form), written without building a JSON value:
  // the status route answers it on the I/O thread for every poll.
  std::string StatusText() const EXCLUDES(mu_);

  // --- Session ---
  bool HasSession() const EXCLUDES(mu_);
  int64_t uid() const EXCLUDES(mu_);
  Session session() const EXCLUDES(mu_);
  // Writes session.json (0600, atomically); failures are ignored.
  void saveSession() EXCLUDES(mu_);

  // --- Run lifecycle ---
  // Starts a run from the saved session, or sets "logged_out" when there is none.
  void Start() EXCLUDES(mu_);
  // Replaces any run under way by a new one.
  void startWith() EXCLUDES(mu_);
  // Ends the run, drops the clients and saves the store; the state stays.
  void Stop() EXCLUDES(mu_);
  bool stopped() const EXCLUDES(mu_);

  // --- Store ---
  Store& store() { return *st_; }

  const Logger& log() const { return log_; }

 private:
  Account(AccountHost& host, std::string id, std::filesystem::path dir, Logger log);

  // Constant after construction.
  AccountHost& b_;
  const Logger log_;
  std::shared_ptr<Store> st_;
  std::unique_ptr<class AtomicFile> sessionFile_;

  mutable Mutex mu_;
  Session sess_ GUARDED_BY(mu_);
  std::string state_ GUARDED_BY(mu_);
  std::string errMsg_ GUARDED_BY(mu_);
  std::string openURL_ GUARDED_BY(mu_);
  ContextPtr ctx_ GUARDED_BY(mu_);  // the current run; null when stopped
  std::shared_ptr<Signal> ready_ GUARDED_BY(mu_);
  std::shared_ptr<Signal> waReady_ GUARDED_BY(mu_);
  uint64_t sessionSeq_ GUARDED_BY(mu_) = 0;

  // Tasks of every run; joined when the account is destroyed. So a task started here (or
  // anywhere) never holds a shared_ptr<Account>: holding the last reference, it would join
  // itself. Tasks capture what they use (the store, a signal, the run's context) or a
  // weak_ptr<Account> locked for a moment.
  TaskGroup runTasks_;
};

}  // namespace mx
