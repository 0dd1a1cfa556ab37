// An AccountHost for account tests: records the events it is given, logs into a CapturedLog
// and runs the store's saves only when a test fires its ManualScheduler.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "account/account.h"
#include "base/mutex.h"
#include "tests/support/captured_log.h"
#include "tests/support/manual_scheduler.h"

namespace mx::test {

class FakeAccountHost final : public AccountHost {
 public:
  explicit FakeAccountHost(std::filesystem::path data, bool instagram = false)
      : data_(std::move(data)) {
    mode_.instagram = instagram;
  }
  const Mode& mode() const override { return mode_; }
  const Logger& logger() const override { return log.logger(); }
  std::filesystem::path accountDir(const std::string& id) const override {
    return data_ / "acc" / id;
  }
  void emit(const nlohmann::json& ev) override {
    MutexLock l(mu_);
    events.push_back(ev);
  }
  Scheduler& scheduler() override { return timers; }
  const ClientFactories& clients() const override { return clients_; }
  Clock& clock() override { return clock_ ? *clock_ : Clock::real(); }
  std::shared_ptr<Account> findByUID(int64_t uid, const Account* except = nullptr) const override {
    MutexLock l(mu_);
    for (const auto& w : others_) {
      auto a = w.lock();
      if (a && a.get() != except && a->uid() == uid && a->HasSession()) return a;
    }
    return nullptr;
  }

  // Accounts findByUID looks through.
  void addAccount(const std::shared_ptr<Account>& a) {
    MutexLock l(mu_);
    others_.push_back(a);
  }
  void useClock(Clock& c) { clock_ = &c; }
  // Before the accounts fetch media.
  void useIGMedia(IGMediaSettings s) { mode_.igMedia = std::move(s); }
  void useMessenger(std::shared_ptr<MessengerClientFactory> f) {
    clients_.messenger = std::move(f);
  }
  void useE2EE(std::shared_ptr<E2EEStoreFactory> f) { clients_.e2ee = std::move(f); }
  void useInstagram(std::shared_ptr<InstagramClientFactory> f) {
    clients_.instagram = std::move(f);
  }

  // The events posted so far; safe while accounts still run.
  std::vector<nlohmann::json> eventsSoFar() const {
    MutexLock l(mu_);
    return events;
  }

  // Read directly only once no account runs any more.
  std::vector<nlohmann::json> events;
  ManualScheduler timers;
  CapturedLog log;

 private:
  mutable Mutex mu_;
  std::filesystem::path data_;
  Mode mode_;
  ClientFactories clients_;
  Clock* clock_ = nullptr;
  std::vector<std::weak_ptr<Account>> others_;
};

}  // namespace mx::test
