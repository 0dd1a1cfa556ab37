// GET /media of a cached 10 MB file: producing the answer's text (reading the cache entry,
// Base64, the JSON body) against a bare Base64 encoding of the same bytes. The route is called
// in-process, without HTTP, so the figure is the route's own work.
//
//   build/bench/media_bench
//
// The ratio of interest is MediaRoute's bytes_per_second over Base64Encode's. AnswerAsJsonValue
// builds the same answer through a JSON value and dumpJSON, the way most routes answer, to show
// what writing the text directly saves.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "account/account.h"
#include "base/base64.h"
#include "base/context.h"
#include "base/json.h"
#include "host/action_routes.h"
#include "host/bridge.h"
#include "store/store.h"
#include "tests/support/temp_dir.h"

namespace mx {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMediaBytes = size_t{10} << 20;

struct Fixture {
  test::TempDir temp;
  fs::path dir = temp.path();
  std::string bytes;
  std::unique_ptr<Bridge> bridge;
  std::shared_ptr<Account> acc;

  Fixture() {
    std::mt19937_64 rnd(42);
    bytes.resize(kMediaBytes);
    for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      const uint64_t v = rnd();
      std::memcpy(bytes.data() + i, &v, 8);
    }
    BridgeOptions o;
    o.dataDir = dir;
    o.key = "k";
    bridge = Bridge::NewBridge(std::move(o), Logger(LogLevel::kDisabled));
    acc = bridge->get("a", true);
    if (!acc) std::abort();
    {
      Store& st = acc->store();
      MutexLock l(st.mu);
      Msg m;
      m.setId("mid.$bench");
      m.Date = 1;
      m.E2EE = true;
      const WAMedia media{"video", "video/mp4", "integral"};
      m.setMedia(&media);
      st.thread("t1").Msgs.push_back(std::move(m));
    }
    fs::create_directories(acc->dir / "media");
    std::ofstream(acc->dir / "media" / "6d69642e2462656e6368", std::ios::binary) << bytes;
  }
  ~Fixture() {
    acc.reset();
    bridge.reset();
  }
};

Fixture* fixture = nullptr;

void MediaRoute(benchmark::State& state) {
  ApiRequest req;
  req.ctx = Context::background();
  req.method = "GET";
  req.path = "/media";
  req.query = {{"key", "fb:t1"}, {"id", "mid.$bench"}};
  for (auto _ : state) {
    ApiAnswer a = mediaRoute(*fixture->bridge, req, fixture->acc);
    if (a.status != 200) {
      state.SkipWithError("the route did not answer from the cache");
      break;
    }
    benchmark::DoNotOptimize(a.text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMediaBytes));
}
BENCHMARK(MediaRoute)->Unit(benchmark::kMillisecond);

void Base64Encode(benchmark::State& state) {
  for (auto _ : state) {
    std::string out;
    base64Encode(fixture->bytes, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMediaBytes));
}
BENCHMARK(Base64Encode)->Unit(benchmark::kMillisecond);

void AnswerAsJsonValue(benchmark::State& state) {
  for (auto _ : state) {
    std::string b64;
    base64Encode(fixture->bytes, b64);
    nlohmann::json body = {{"mime", "video/mp4"}, {"b64", std::move(b64)}};
    std::string text = dumpJSON(body);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMediaBytes));
}
BENCHMARK(AnswerAsJsonValue)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace mx

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  mx::Fixture f;
  mx::fixture = &f;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
