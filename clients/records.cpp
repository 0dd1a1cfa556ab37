// Small helpers over the Messenger records: thread types, offline threading ids.
#include <algorithm>
#include <chrono>
#include <thread>

#include "base/mutex.h"
#include "clients/messenger.h"

namespace mx {

bool isOneToOneThreadType(int64_t type) {
  switch (type) {
    case 1:
    case 7:
    case 10:
    case 13:
    case 15:
    case 201:
      return true;
    default:
      return false;
  }
}

bool isSecureThreadType(int64_t type) { return type == 15 || type == 16; }

bool SyncTable::empty() const {
  return hybridThreads.empty() && threadAuthorities.empty() && contactChecks.empty() &&
         contactReplaces.empty() && threadReplaces.empty() && threadUpserts.empty() &&
         participants.empty() && threadDeletes.empty() && readMarks.empty() &&
         readMarksV2.empty() && historyPages.empty() && newMessages.empty() && reactions.empty() &&
         reactionRemovals.empty() && edits.empty() && messageDeletes.empty() &&
         replaceOptimistic.empty();
}

int64_t makeOfflineThreadingId(int64_t unixMs, int64_t counter) {
  return (unixMs << 22) | (counter << 12) | 42;
}

namespace {

struct OtidState {
  Mutex mu;
  int64_t lastMs GUARDED_BY(mu) = 0;
  int64_t counter GUARDED_BY(mu) = 0;
};

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The counter has 10 bits (between the 12 low bits and the time); a millisecond that has used
// them all waits for the next one rather than spill into the time bits.
constexpr int64_t kCounterLimit = 1 << 10;

}  // namespace

int64_t newOfflineThreadingId() {
  static OtidState st;
  MutexLock l(st.mu);
  // A clock stepping back keeps the last millisecond, so identifiers never repeat.
  int64_t now = std::max(nowMs(), st.lastMs);
  if (now == st.lastMs && st.counter + 1 >= kCounterLimit) {
    while ((now = nowMs()) <= st.lastMs) std::this_thread::yield();
  }
  if (now == st.lastMs) {
    ++st.counter;
  } else {
    st.lastMs = now;
    st.counter = 0;
  }
  return makeOfflineThreadingId(now, st.counter);
}

}  // namespace mx
