// Store load/save throughput against simdjson's own parse-and-walk of the same file, addMsg cost
// by chat length, message search, and resident memory of a process holding a full store.
//
//   store_bench                     all benchmarks
//   store_bench --generate <dir>    write a full store to dir/store.json and exit
//   store_bench --rss-child <dir>   (internal) load dir/store.json, print resident kB before/after
//                                   to standard error
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/child_process.h"
#include "base/fs.h"
#include "base/memory.h"
#include "base/timer.h"
#include "bench/support/full_store.h"
#include "store/store.h"
#include "store/views.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using mx::bench::Gen;
using mx::bench::noTimers;

// Writes a full store to dir/store.json.
void generate(const fs::path& dir) {
  if (!mx::bench::writeFullStore(dir)) std::abort();  // the fixture is worthless without its file
}

struct Fixture {
  mx::test::TempDir temp;
  fs::path dir = temp.path();
  size_t bytes = 0;
  simdjson::padded_string text;
  Fixture() {
    generate(dir);
    bytes = fs::file_size(dir / "store.json");
    text = simdjson::padded_string::load(mx::pathToUtf8(dir / "store.json")).value();
  }
};
Fixture& fixture() {
  static Fixture f;
  return f;
}

double mbps(benchmark::State& st, size_t bytes) {
  return static_cast<double>(bytes) * static_cast<double>(st.iterations());
}

void BM_Load(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto st = mx::OpenStore(f.dir, noTimers);
    benchmark::DoNotOptimize(st.get());
    state.PauseTiming();
    st.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(mbps(state, f.bytes)));
  state.counters["file_MB"] = static_cast<double>(f.bytes) / 1e6;
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

// Reference: simdjson's DOM parse of the same text plus a walk touching every value.
size_t walk(simdjson::dom::element e) {
  using simdjson::dom::element_type;
  switch (e.type()) {
    case element_type::OBJECT: {
      size_t n = 0;
      for (auto [k, v] : simdjson::dom::object(e)) n += k.size() + walk(v);
      return n;
    }
    case element_type::ARRAY: {
      size_t n = 0;
      for (auto v : simdjson::dom::array(e)) n += walk(v);
      return n;
    }
    case element_type::STRING:
      return std::string_view(e).size();
    default:
      return 1;
  }
}

void BM_SimdjsonParseWalk(benchmark::State& state) {
  auto& f = fixture();
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element root = parser.parse(f.text).value();
    benchmark::DoNotOptimize(walk(root));
  }
  state.SetBytesProcessed(static_cast<int64_t>(mbps(state, f.bytes)));
}
BENCHMARK(BM_SimdjsonParseWalk)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

void BM_Save(benchmark::State& state) {
  auto& f = fixture();
  auto st = mx::OpenStore(f.dir, noTimers);
  for (auto _ : state) {
    state.PauseTiming();
    {
      mx::MutexLock l(st->mu);
      st->markDirty();
    }
    state.ResumeTiming();
    if (!st->Flush()) state.SkipWithError("save failed");  // prune, encode, write, fsync, rename
  }
  state.SetBytesProcessed(static_cast<int64_t>(mbps(state, f.bytes)));
}
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

// addMsg of a message newer than all others, in a chat of the given length.
void BM_AddMsgNewest(benchmark::State& state) {
  Gen g;
  auto dir = fixture().dir / "add";
  auto st = mx::OpenStore(dir, noTimers);
  mx::MutexLock l(st->mu);
  mx::Thread& t = st->thread("100004123456789");
  auto len = static_cast<size_t>(state.range(0));
  t.Msgs.reserve(len + 1);
  for (size_t i = 0; i < len; ++i) {
    mx::Msg m;
    m.setId("mid.$cAA" + g.b64(26));
    m.setText(g.text());
    m.Date = 1'700'000'000 + static_cast<int64_t>(i);
    t.Msgs.push_back(std::move(m));
  }
  mx::Msg next;
  next.setId("mid.$cAA" + g.b64(26));
  next.setText(g.text());
  next.Date = 1'800'000'000;
  for (auto _ : state) {
    benchmark::DoNotOptimize(st->addMsg(t, next));
    t.Msgs.pop_back();
  }
}
BENCHMARK(BM_AddMsgNewest)->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000);

// Message search over the full store, by query. The last query matches nothing, so it folds
// and scans every stored text.
void BM_Search(benchmark::State& state) {
  static const char* const kQueries[] = {"an", "di", "đi", "kh", "ngu", "xyz"};
  const char* q = kQueries[state.range(0)];
  auto st = mx::OpenStore(fixture().dir, noTimers);
  mx::MutexLock l(st->mu);
  mx::ViewCtx v;
  size_t hits = 0;
  for (auto _ : state) hits = mx::search(*st, q, v).size();
  size_t msgs = 0, textBytes = 0;
  for (const auto& [id, t] : st->Threads) {
    for (const mx::Msg& m : t.Msgs) {
      ++msgs;
      textBytes += m.text().size();
    }
  }
  state.SetLabel(q);
  state.counters["hits"] = static_cast<double>(hits);
  state.counters["messages"] = static_cast<double>(msgs);
  state.counters["text_MB"] = static_cast<double>(textBytes) / 1e6;
}
BENCHMARK(BM_Search)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);

long residentKB() { return static_cast<long>(mx::residentMemoryBytes() / 1024); }

// Resident memory of a fresh process (this program started again) before and after it loads
// the full store.
void BM_ResidentMemory(benchmark::State& state) {
  auto& f = fixture();
  long before = 0, after = 0;
  for (auto _ : state) {
    mx::ChildProcess child(mx::currentExecutable(), {"--rss-child", mx::pathToUtf8(f.dir)}, {});
    std::optional<int> code = child.wait(std::chrono::minutes(2));
    if (code != 0 || std::sscanf(child.stderrText().c_str(), "%ld %ld", &before, &after) != 2) {
      state.SkipWithError("child failed");
    }
  }
  double file = static_cast<double>(f.bytes) / 1024;
  state.counters["file_MB"] = file / 1024;
  state.counters["rss_before_MB"] = static_cast<double>(before) / 1024;
  state.counters["rss_after_MB"] = static_cast<double>(after) / 1024;
  state.counters["rss_over_file"] = static_cast<double>(after) / file;
  state.counters["growth_over_file"] = static_cast<double>(after - before) / file;
}
BENCHMARK(BM_ResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

int rssChild(const char* dir) {
  long before = residentKB();
  auto st = mx::OpenStore(mx::pathFromUtf8(dir), noTimers);
  long after = residentKB();
  size_t threads = 0;
  {
    mx::MutexLock l(st->mu);
    threads = st->Threads.size();
  }
  // Standard error: the parent shares its standard output with the child.
  std::fprintf(stderr, "%ld %ld %zu\n", before, after, threads);
  return threads == 400 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--rss-child") == 0) return rssChild(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "--generate") == 0) {
    fs::create_directories(mx::pathFromUtf8(argv[2]));
    generate(mx::pathFromUtf8(argv[2]));
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
