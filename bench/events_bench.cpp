// Event delivery: end-to-end throughput to a local sink, and the cost of emit for producers.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "host/event_delivery.h"

namespace {

using namespace std::chrono_literals;

// A sink that answers 200 at once and checks the order of the numbered events.
class Sink {
 public:
  Sink() {
    // Without this, Nagle's algorithm could hold back small answers and add its delay to the
    // measured time.
    srv_.set_tcp_nodelay(true);
    // High enough that the server does not close the connection in mid-run, which would add
    // reconnects to the figure.
    srv_.set_keep_alive_max_count(1'000'000);
    srv_.Post("/e", [this](const httplib::Request& req, httplib::Response& res) {
      auto n = nlohmann::json::parse(req.body)["n"].get<int64_t>();
      // Numbers must arrive as 0, 1, 2 and so on. After 0, a 2 clears inOrder_ for good, and the
      // next number expected becomes 3.
      if (n != next_) inOrder_ = false;
      next_ = n + 1;
      // Counted after the order check, so a reader who sees this event counted also sees its
      // verdict.
      ++count_;
      res.status = 200;
    });
    // Binding comes before the thread starts, so the port the system picked is known by the time
    // url() is called.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    th_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~Sink() {
    // Makes listen_after_bind return; without it the join would never end.
    srv_.stop();
    th_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/e"; }
  int64_t count() const { return count_; }
  bool inOrder() const { return inOrder_; }

 private:
  httplib::Server srv_;
  std::thread th_;
  int port_ = 0;
  std::atomic<int64_t> count_{0};
  int64_t next_ = 0;
  std::atomic<bool> inOrder_{true};
};

nlohmann::json event(int64_t n) {
  return {{"type", "message"},
          {"acc", "nick_1"},
          {"app", "messenger"},
          {"chat_id", "fb:1234567890"},
          {"n", n},
          {"text", "Chào bạn, hôm nay thế nào? Tin nhắn thử nghiệm có dấu tiếng Việt."}};
}

void BM_DeliveryToLocalSink(benchmark::State& state) {
  const int64_t kEvents = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    Sink sink;
    mx::EventDeliveryOptions o;
    o.url = sink.url();
    o.key = "k";
    auto d = std::make_unique<mx::EventDelivery>(o, mx::Logger(mx::LogLevel::kDisabled));
    state.ResumeTiming();
    for (int64_t i = 0; i < kEvents; ++i) {
      while (d->queued() >= 450) std::this_thread::yield();  // stay under the 500 cap
      d->emit(event(i));
    }
    while (sink.count() < kEvents) std::this_thread::sleep_for(100us);
    state.PauseTiming();
    if (!sink.inOrder()) state.SkipWithError("events out of order");
    // The delivery goes before the sink leaves scope, so it never posts to a stopped server.
    d.reset();
    state.ResumeTiming();
  }
  // kIsRate divides the total by the elapsed time: 5000 events in half a second show as 10,000 per
  // second.
  state.counters["events/s"] =
      benchmark::Counter(double(kEvents) * state.iterations(), benchmark::Counter::kIsRate);
}
// Real time, because the sink answers on other threads, whose work the benchmark thread's CPU time
// would miss.
BENCHMARK(BM_DeliveryToLocalSink)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();

// emit from many producers: serialise + enqueue, never waiting on the endpoint.
mx::EventDelivery* gShared = nullptr;
Sink* gSink = nullptr;

void BM_EmitContended(benchmark::State& state) {
  // Thread 0 builds what all the threads share. The others touch gShared only inside the loop,
  // which the library starts once every thread has reached it, and it holds them at the loop's end
  // before the teardown below.
  if (state.thread_index() == 0) {
    gSink = new Sink;
    mx::EventDeliveryOptions o;
    o.url = gSink->url();
    o.key = "k";
    o.capacity = 500;
    gShared = new mx::EventDelivery(o, mx::Logger(mx::LogLevel::kDisabled));
  }
  // Every thread sends the same number, so the sink's order check means nothing here and is not
  // read.
  auto ev = event(1);
  for (auto _ : state) gShared->emit(ev);
  if (state.thread_index() == 0) {
    // Deleted before the sink it posts to.
    delete gShared;
    delete gSink;
  }
}
BENCHMARK(BM_EmitContended)->Threads(1)->Threads(8)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
