// What the account-level fuzz targets share: a data directory on a memory file system, an
// account's tasks run out and its timers stepped through on a manual clock without any real
// sleep, and the checks of the events an account handed its host.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "account/account.h"
#include "store/store.h"
#include "tests/support/fake_account_host.h"
#include "tests/support/manual_clock.h"

namespace mx::fuzz {

// A directory of the process's own for account data, removed at exit: under /dev/shm where
// there is one (every login and stop writes files, and syncing them to a disk would cost more
// than the input's whole work), else under the temporary directory.
const std::filesystem::path& dataRoot();

// A fresh account directory name for the n-th input, from a small ring, and how far that
// input's clock must start past the last input that used the same name. The catch-up and the
// backfill remember, for the whole process, when each account directory last started one; an
// input on a clock that starts late enough finds its directory's record stale and starts them
// as a fresh account does, whatever earlier inputs did.
struct InputSlot {
  std::string accountId;
  std::chrono::milliseconds clockStart;
};
InputSlot inputSlot(uint64_t n);

// An input's account, before it exists: the next slot's directory under dataRoot(), emptied of
// what an earlier input left there (and removed again at the end), and a manual clock started
// where the slot says, at kInputStartMs on the wall.
struct InputAccount {
  InputAccount();
  ~InputAccount();
  InputAccount(const InputAccount&) = delete;
  InputAccount& operator=(const InputAccount&) = delete;

  const InputSlot slot;
  const std::filesystem::path dir;
  test::ManualClock clock;
};

// What the account-level targets draw from their input alike.
// The wall time, in ms, an account-level input's clock starts at.
inline constexpr int64_t kInputStartMs = 1'700'000'000'000;

struct Draws {
  FuzzedDataProvider& in;

  bool rarely() { return in.ConsumeIntegralInRange(0, 15) == 0; }
  // Now and then past the text limit (64 KiB); rarely, as every copy of it costs.
  std::string text();
  // An id of one to eight of the pieces: whole characters, as the clients' decoders hand over
  // ids of valid UTF-8 only (texts may be anything: the store repairs them).
  std::string anyId(std::initializer_list<const char*> pieces);
  // A time in ms: mostly near kInputStartMs, now and then zero, negative, either extreme or any.
  int64_t ms();
  template <class Fn>
  void some(int most, Fn&& fn) {
    for (int n = in.ConsumeIntegralInRange(0, most); n > 0; --n) fn();
  }
};

// Polls fn, yielding the processor between looks, until it holds; a real-time limit passed
// meanwhile is a hang, reported as a finding.
void waitUntil(const std::function<bool()>& fn, std::string_view what);

// Waits until none of the account's tasks runs (those put off by a timer don't count).
void settle(const Account& acc);

// Moves the clock forward by d, stopping at each timer due on the way and letting the tasks
// it started end before looking for the next, so the input alone decides what runs in which
// order.
void passTime(test::ManualClock& clock, const Account& acc, std::chrono::milliseconds d);

// Every event is an object with a "type"; every event naming a chat ("chat_id") names one the
// store holds, under the mode's key prefix; no "message" event announces a message of a chat
// twice, and the chat still holds every message announced (unless it is full enough for a
// save's pruning to have dropped it).
void checkEvents(const std::vector<nlohmann::json>& events, Store& st, std::string_view prefix)
    EXCLUDES(st.mu);

// The end of an input: the events so far and the store checked, the account stopped and let go,
// and the events checked again with those its stop posted. The store outlives the account here
// for that last check.
void stopAndCheck(std::shared_ptr<Account>& acc, const test::FakeAccountHost& host,
                  std::string_view prefix);

}  // namespace mx::fuzz
