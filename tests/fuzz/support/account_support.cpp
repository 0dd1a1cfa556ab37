/*
 * Gives each fuzz input an account directory and clock of its own, draws hostile or ordinary
 * values for it, and checks the result. Directories lie under one root per process, and their
 * names come round again with a later clock. Targets fire work, then call settle or passTime so
 * that the account's tasks finish before the next step. stopAndCheck comes last: it holds the
 * host's events against the store, stops the account, and checks the events once more.
 */
#include "tests/fuzz/support/account_support.h"

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "tests/fuzz/support/fuzz_support.h"

namespace mx::fuzz {

namespace {

using namespace std::chrono_literals;

// Names in the ring, and the clock's step between two uses of one name: past the longest
// spacing of follow-up work (the backfill's six hours).
constexpr uint64_t kSlotNames = 64;
constexpr std::chrono::milliseconds kSlotStep = 7h;
// A wait this long in real time is a hang: every wait here is for work of one small input.
constexpr auto kHang = 20s;
// Timers one passTime stops at, at most: beyond this the input's work isn't small any more.
constexpr int kMaxTimerStops = 400;

struct Root {
  std::filesystem::path path;
  Root() {
    std::error_code ec;
    std::filesystem::path parent = "/dev/shm";
    if (!std::filesystem::is_directory(parent, ec)) parent = std::filesystem::temp_directory_path();
    path = parent / ("mxfuzz." + std::to_string(::getpid()));
    // Clears what an earlier process with the same id may have left. Only the creation below may
    // throw, since nothing can run without the root.
    std::filesystem::remove_all(path, ec);
    std::filesystem::create_directories(path);
  }
  ~Root() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

const std::filesystem::path& dataRoot() {
  // Made on the first call and removed at normal process exit.
  static const Root root;
  return root.path;
}

// Inputs 0 to 63 get a0 to a63 with the clock at 7 hours; input 64 gets a0 again, at 14 hours.
InputSlot inputSlot(uint64_t n) {
  return {"a" + std::to_string(n % kSlotNames),
          kSlotStep * static_cast<int64_t>(n / kSlotNames + 1)};
}

InputAccount::InputAccount()
    : slot([] {
        static uint64_t inputs = 0;
        return inputSlot(inputs++);
      }()),
      dir(dataRoot() / "acc" / slot.accountId) {
  clock.advance(slot.clockStart);
  // The steady clock differs from slot to slot, but the wall clock starts at the same time for
  // every input, so drawn timestamps keep their meaning.
  clock.setUnixMillis(kInputStartMs);
  std::filesystem::remove_all(dir);
}

InputAccount::~InputAccount() { std::filesystem::remove_all(dir); }

void stopAndCheck(std::shared_ptr<Account>& acc, const test::FakeAccountHost& host,
                  std::string_view prefix) {
  // Keeps the store alive past acc.reset(), for the last check of events that came during the
  // stop.
  std::shared_ptr<Store> st = acc->store().shared_from_this();
  checkEvents(host.eventsSoFar(), *st, prefix);
  checkStore(*st);
  acc->Stop();
  acc.reset();
  checkEvents(host.events, *st, prefix);
}

std::string Draws::text() {
  // With the input used up this draw is 0, so text() then returns 60,000 characters, not an empty
  // string.
  if (in.ConsumeIntegralInRange(0, 63) == 0) {
    return std::string(in.ConsumeIntegralInRange<size_t>(60'000, 70'000), 'x');
  }
  return in.ConsumeRandomLengthString(16);
}

std::string Draws::anyId(std::initializer_list<const char*> pieces) {
  std::string id;
  for (int n = in.ConsumeIntegralInRange(1, 8); n > 0; --n) {
    // `pieces` must not be empty, or size() - 1 wraps round to the largest size_t.
    id += *(pieces.begin() + in.ConsumeIntegralInRange<size_t>(0, pieces.size() - 1));
  }
  return id;
}

int64_t Draws::ms() {
  switch (in.ConsumeIntegralInRange(0, 23)) {
    case 0:
      return 0;
    case 1:
      return -in.ConsumeIntegralInRange<int64_t>(1, kInputStartMs);
    case 2:
      return std::numeric_limits<int64_t>::max();
    case 3:
      return std::numeric_limits<int64_t>::min();
    case 4:
      return in.ConsumeIntegral<int64_t>();
    default:
      // From 5 seconds before the start to 20 after it, in half seconds: only 51 values, so equal
      // and out-of-order times are common.
      return kInputStartMs + in.ConsumeIntegralInRange<int64_t>(-10, 40) * 500;
  }
}

void waitUntil(const std::function<bool()>& fn, std::string_view what) {
  // Real time, because the manual clock stands still during a wait and would never reach a
  // deadline.
  const auto until = std::chrono::steady_clock::now() + kHang;
  while (!fn()) {
    if (std::chrono::steady_clock::now() > until) broken("hung waiting for", what);
    std::this_thread::yield();
  }
}

void settle(const Account& acc) {
  waitUntil([&] { return acc.runningTasks() == 0; }, "the account's tasks");
}

// Stops at each timer instead of jumping to the end, so that a timer set by another's work also
// runs at its time. With d at 10 s, a timer at 3 s that sets one for 8 s gives stops at 3, 8 and
// 10.
void passTime(test::ManualClock& clock, const Account& acc, std::chrono::milliseconds d) {
  const SteadyTime end = clock.steadyNow() + d;
  // Running tasks may still set timers, so nextTimer() is asked only after they finish.
  settle(acc);
  for (int stops = 0;; ++stops) {
    if (stops == kMaxTimerStops) broken("timers without end");
    auto next = clock.nextTimer();
    const SteadyTime now = clock.steadyNow();
    if (!next || *next > end) {
      clock.advance(std::chrono::duration_cast<std::chrono::milliseconds>(end - now));
      settle(acc);
      return;
    }
    // Rounded up, because a timer 0.4 ms away would otherwise give a step of 0 and never be
    // reached.
    auto step = std::chrono::ceil<std::chrono::milliseconds>(*next - now);
    // A timer already overdue gives a negative step, and the clock must not go back.
    clock.advance(std::max(step, std::chrono::milliseconds(0)));
    settle(acc);
  }
}

void checkEvents(const std::vector<nlohmann::json>& events, Store& st, std::string_view prefix) {
  // Keyed by chat and id, so two chats may use the same id. The set is new on each call, so
  // stopAndCheck can pass the same events twice.
  std::set<std::pair<std::string, std::string>> announced;
  // Held for the whole loop, as the thread and message references below point into the store.
  MutexLock l(st.mu);
  for (const auto& e : events) {
    if (!e.is_object()) broken("an event that is not an object", e.dump());
    auto type = e.find("type");
    if (type == e.end() || !type->is_string()) broken("an event without a type", e.dump());
    auto chat = e.find("chat_id");
    if (chat == e.end()) {
      if (*type == "message") broken("a message event without a chat", e.dump());
      continue;
    }
    if (!chat->is_string()) broken("a chat id that is not a text", e.dump());
    const std::string& key = chat->get_ref<const std::string&>();
    if (key.compare(0, prefix.size(), prefix) != 0) broken("a chat key of another mode", key);
    const std::string_view tid = std::string_view(key).substr(prefix.size());
    auto t = st.Threads.find(tid);
    if (t == st.Threads.end()) broken("an event names a chat the store doesn't have", e.dump());
    if (*type != "message") continue;
    // A missing id reads as "", so a second message without one in the same chat counts as
    // announced twice.
    const std::string id = e.value("id", "");
    if (!announced.emplace(key, id).second) broken("a message announced twice", e.dump());
    // Only a save's pruning may drop an announced message, and only from a chat at its limit.
    const auto& msgs = t->second.Msgs;
    const bool held =
        std::any_of(msgs.begin(), msgs.end(), [&](const Msg& m) { return m.id() == id; });
    if (!held && msgs.size() < savedMsgLimit(t->second))
      broken("an announced message was lost", e.dump());
  }
}

}  // namespace mx::fuzz
