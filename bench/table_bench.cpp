// applyTable throughput: a table of 1,000 new messages spread over the one-to-one chats of a full
// store (400 chats, 300 messages each in the one-to-one ones), quiet as at connection set-up and
// catch-up, and live (counted and announced) for comparison. Reports message rows per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench/support/full_store.h"
#include "store/store.h"
#include "store/table.h"

namespace {

constexpr int kRowsPerTable = 1000;

using mx::bench::Gen;
using mx::bench::noTimers;

// kRowsPerTable new messages, newer than anything stored, in one-to-one chats picked at random,
// from the peer (the chat's id) or the own user.
mx::SyncTable newMessages(Gen& g, const std::vector<int64_t>& peers, int64_t own,
                          int64_t& clockSec) {
  mx::SyncTable t;
  t.newMessages.reserve(kRowsPerTable);
  for (int i = 0; i < kRowsPerTable; ++i) {
    int64_t peer = peers[g.below(peers.size())];
    mx::SyncMessage m;
    m.row.threadKey = peer;
    m.row.messageId = g.msgID();
    m.row.senderId = g.below(5) < 2 ? own : peer;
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
  const int64_t own = std::stoll(mx::bench::kOwnID);
  int64_t clockSec = 1'800'000'000;  // after every generated message
  mx::ViewCtx v;
  v.acc = "bench";
  v.ownUID = mx::bench::kOwnID;
  mx::MutexLock lock(st->mu);
  mx::bench::fillFullStore(*st);
  std::vector<int64_t> peers;
  for (const auto& [tid, t] : st->Threads) {
    if (!t.Group) peers.push_back(std::stoll(tid));
  }
  size_t events = 0;
  for (auto _ : state) {
    state.PauseTiming();
    mx::SyncTable table = newMessages(g, peers, own, clockSec);
    if (pruneFirst || st->Threads.begin()->second.Msgs.size() > 2 * mx::kMaxMsgsDirect) st->prune();
    state.ResumeTiming();
    mx::TableOutcome out = mx::applyTable(*st, table, own, quiet, v);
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
