// applyTable throughput: a table of 1,000 new messages spread over the chats of a full store
// (400 chats x 300 messages), quiet as at connection set-up and catch-up, and live (counted and
// announced) for comparison. Reports message rows per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/timer.h"
#include "store/store.h"
#include "store/table.h"

namespace {

constexpr int kChats = 400;
constexpr int kMsgsPerChat = 300;
constexpr int kRowsPerTable = 1000;
constexpr int64_t kOwn = 100001234567890;
constexpr int64_t kFirstPeer = 100004000000000;

// Timers are never fired: nothing is saved.
class NoTimers final : public mx::Scheduler {
 public:
  void after(std::chrono::milliseconds, std::function<void()>) override {}
};
NoTimers noTimers;

const char* const kWords[] = {"không", "được", "người", "chúng", "tôi",  "nhà", "đi",  "ăn",
                              "cơm",   "chưa", "hôm",   "nay",   "trời", "đẹp", "quá", "bạn",
                              "mình",  "gặp",  "nhau",  "lúc",   "giờ",  "nhé", "ok",  "haha"};

struct Gen {
  std::mt19937_64 rng{7};
  size_t below(size_t n) { return rng() % n; }
  std::string text() {
    std::string s;
    for (size_t i = 0, n = 4 + below(30); i < n; ++i) {
      if (!s.empty()) s += ' ';
      s += kWords[below(std::size(kWords))];
    }
    return s;
  }
  std::string msgID() {
    static const char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string s = "mid.$cAA";
    for (int i = 0; i < 26; ++i) s += a[below(64)];
    return s;
  }
};

int64_t peer(int chat) { return kFirstPeer + chat; }

// Fills st with kChats one-to-one chats of kMsgsPerChat messages each, oldest first.
void fill(mx::Store& st, Gen& g, int64_t& clockSec) REQUIRES(st.mu) {
  for (int c = 0; c < kChats; ++c) {
    mx::Contact ct{"Người " + std::to_string(c), ""};
    st.Contacts.emplace(std::to_string(peer(c)), std::move(ct));
    mx::Thread& t = st.thread(std::to_string(peer(c)));
    t.Name = "Người " + std::to_string(c);
    for (int k = 0; k < kMsgsPerChat; ++k) {
      mx::Msg m;
      m.ID = g.msgID();
      m.Out = g.below(5) < 2;
      m.Sender = std::to_string(m.Out ? kOwn : peer(c));
      m.Text = g.text();
      m.Date = ++clockSec;
      st.addMsg(t, std::move(m));
    }
  }
}

// kRowsPerTable new messages, newer than anything stored, in chats picked at random.
mx::SyncTable newMessages(Gen& g, int64_t& clockSec) {
  mx::SyncTable t;
  t.newMessages.reserve(kRowsPerTable);
  for (int i = 0; i < kRowsPerTable; ++i) {
    int c = static_cast<int>(g.below(kChats));
    mx::SyncMessage m;
    m.row.threadKey = peer(c);
    m.row.messageId = g.msgID();
    m.row.senderId = g.below(5) < 2 ? kOwn : peer(c);
    m.row.text = g.text();
    m.row.timestampMs = ++clockSec * 1000;
    if (g.below(20) == 0) m.blobs.push_back({m.row.messageId, mx::kBlobImage, "https://p", "", ""});
    t.newMessages.push_back(std::move(m));
  }
  return t;
}

// With pruneFirst the store is pruned before each table, as a save leaves it: every chat's list
// is then exactly full and the first new message of a chat reallocates it.
void runTables(benchmark::State& state, bool quiet) {
  bool pruneFirst = state.range(0) != 0;
  auto st = mx::OpenStore("/nonexistent-mx-table-bench", noTimers);
  Gen g;
  int64_t clockSec = 1'600'000'000;
  mx::ViewCtx v;
  v.acc = "bench";
  v.ownUID = std::to_string(kOwn);
  mx::MutexLock lock(st->mu);
  fill(*st, g, clockSec);
  size_t events = 0;
  for (auto _ : state) {
    state.PauseTiming();
    mx::SyncTable table = newMessages(g, clockSec);
    if (pruneFirst || st->Threads.begin()->second.Msgs.size() > 2 * kMsgsPerChat) st->prune();
    state.ResumeTiming();
    mx::TableOutcome out = mx::applyTable(*st, table, kOwn, quiet, v);
    events += out.events.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRowsPerTable);
  state.counters["rows_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kRowsPerTable, benchmark::Counter::kIsRate);
  state.counters["events_per_table"] =
      static_cast<double>(events) / static_cast<double>(state.iterations());
}

void BM_ApplyTableQuiet(benchmark::State& state) { runTables(state, true); }
BENCHMARK(BM_ApplyTableQuiet)
    ->ArgName("prune_first")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);

void BM_ApplyTableLive(benchmark::State& state) { runTables(state, false); }
BENCHMARK(BM_ApplyTableLive)
    ->ArgName("prune_first")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
