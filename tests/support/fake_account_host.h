// An AccountHost for account tests: records the events it is given, logs into a CapturedLog
// and runs the store's saves only when a test fires its ManualScheduler.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "account/account.h"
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
  void emit(const nlohmann::json& ev) override { events.push_back(ev); }
  Scheduler& scheduler() override { return timers; }
  const ClientFactories& clients() const override { return clients_; }

  std::vector<nlohmann::json> events;
  ManualScheduler timers;
  CapturedLog log;

 private:
  std::filesystem::path data_;
  Mode mode_;
  ClientFactories clients_;
};

}  // namespace mx::test
