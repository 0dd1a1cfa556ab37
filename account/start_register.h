// When each account last started a piece of follow-up work (catch-up, history backfill), so
// that reconnects in quick succession don't repeat it. One table per kind of work, for the whole
// process; it is never cleared.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "base/clock.h"
#include "base/mutex.h"

namespace mx {

class StartRegister {
 public:
  explicit StartRegister(std::chrono::milliseconds spacing) : spacing_(spacing) {}
  StartRegister(const StartRegister&) = delete;
  StartRegister& operator=(const StartRegister&) = delete;

  // Records now as the account's start and returns true, unless its last start was less than
  // the spacing before now. The account is named by its directory: unique in a process, and
  // every test's fresh directory starts clean.
  // When it refuses, *allowedAt (if given) gets the time from which it would accept.
  bool tryStart(const std::string& account, SteadyTime now, SteadyTime* allowedAt = nullptr)
      EXCLUDES(mu_) {
    MutexLock l(mu_);
    auto [it, fresh] = last_.try_emplace(account, now);
    if (!fresh) {
      if (now - it->second < spacing_) {
        if (allowedAt) *allowedAt = it->second + spacing_;
        return false;
      }
      it->second = now;
    }
    return true;
  }
  // Records now as the account's start, whatever the spacing says.
  void record(const std::string& account, SteadyTime now) EXCLUDES(mu_) {
    MutexLock l(mu_);
    last_[account] = now;
  }

 private:
  const std::chrono::milliseconds spacing_;
  Mutex mu_;
  std::map<std::string, SteadyTime> last_ GUARDED_BY(mu_);
};

}  // namespace mx
