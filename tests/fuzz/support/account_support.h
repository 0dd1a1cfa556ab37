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
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "account/account.h"
#include "store/store.h"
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

// What the account-level targets draw from their input alike.
struct Draws {
  FuzzedDataProvider& in;

  bool rarely() { return in.ConsumeIntegralInRange(0, 15) == 0; }
  // Now and then past the text limit (64 KiB); rarely, as every copy of it costs.
  std::string text();
  // An id of one to eight of the pieces: whole characters, as the clients' decoders hand over
  // ids of valid UTF-8 only (texts may be anything: the store repairs them).
  std::string anyId(std::initializer_list<const char*> pieces);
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

}  // namespace mx::fuzz
