#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "host/event_delivery.h"
#include "tests/support/event_sink.h"

namespace mx {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct CapturedLog {
  std::ostringstream os;
  Logger logger() {
    auto l =
        std::make_shared<spdlog::logger>("t", std::make_shared<spdlog::sinks::ostream_sink_mt>(os));
    return Logger(LogLevel::kInfo, l);
  }
};

EventDeliveryOptions fastOptions(std::string url) {
  EventDeliveryOptions o;
  o.url = std::move(url);
  o.key = "k<&>";
  o.attemptTimeout = 2s;
  o.retryWaits = {10ms, 20ms, 30ms};
  return o;
}

TEST(EventDelivery, PostsInOrderWithBothKeyHeaders) {
  test::EventSink sink;
  EventDelivery d(fastOptions(sink.url()), Logger(LogLevel::kDisabled));
  for (int i = 0; i < 50; ++i) d.emit(json{{"type", "message"}, {"n", i}, {"t", "<b>"}});
  ASSERT_TRUE(sink.waitFor(50, 20s));
  auto evs = sink.events();
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(evs[i].body,
              R"({"n":)" + std::to_string(i) + R"(,"t":"\u003cb\u003e","type":"message"})");
    EXPECT_EQ(evs[i].headers["X-Internal-Key"], "k<&>");
    EXPECT_EQ(evs[i].headers["X-Secret"], "k<&>");
    EXPECT_EQ(evs[i].headers["Content-Type"], "application/json");
  }
}

TEST(EventDelivery, RetryPolicyByStatus) {
  struct Case {
    int status;
    size_t attemptsPerEvent;
  };
  for (Case c : {Case{200, 1}, Case{404, 1}, Case{400, 1}, Case{503, 3}, Case{500, 3}}) {
    test::EventSink sink(c.status);
    {
      EventDelivery d(fastOptions(sink.url()), Logger(LogLevel::kDisabled));
      d.emit(json{{"n", 1}});
      d.emit(json{{"n", 2}});
      ASSERT_TRUE(sink.waitFor(2 * c.attemptsPerEvent, 20s)) << c.status;
      std::this_thread::sleep_for(100ms);  // no extra attempt follows
    }
    auto evs = sink.events();
    ASSERT_EQ(evs.size(), 2 * c.attemptsPerEvent) << c.status;
    for (size_t i = 0; i < evs.size(); ++i) {
      EXPECT_EQ(json::parse(evs[i].body)["n"], i < c.attemptsPerEvent ? 1 : 2) << c.status;
    }
  }
}

TEST(EventDelivery, AnswerBodiesAreNotReadSoABigOneIsNoFailure) {
  test::EventSink sink;
  sink.setBody(std::string(4u << 20, 'x'));
  {
    EventDelivery d(fastOptions(sink.url()), Logger(LogLevel::kDisabled));
    d.emit(json{{"n", 1}});
    d.emit(json{{"n", 2}});
    ASSERT_TRUE(sink.waitFor(2, 20s));
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(sink.events().size(), 2u);
}

TEST(EventDelivery, FullQueueDropsNewEventsWithOneWarningEach) {
  CapturedLog log;
  auto opts = fastOptions("http://127.0.0.1:1/events");  // nothing listens there
  opts.capacity = 3;
  opts.retryWaits = {1h};  // the first event blocks the queue
  EventDelivery d(opts, log.logger());
  for (int i = 0; i < 6; ++i) d.emit(json{{"n", i}});
  // One event is in flight; three wait; the rest were dropped.
  EXPECT_LE(d.queued(), 3u);
  std::string out = log.os.str();
  size_t warnings = 0;
  for (size_t p = out.find("Hàng đợi sự kiện đầy, bỏ bớt"); p != std::string::npos;
       p = out.find("Hàng đợi sự kiện đầy, bỏ bớt", p + 1)) {
    ++warnings;
  }
  EXPECT_GE(warnings, 2u);
  EXPECT_LE(warnings, 3u);
  EXPECT_NE(out.find("WRN"), std::string::npos);
}

TEST(EventDelivery, EmptyUrlQueuesNothingAndLogsNothing) {
  CapturedLog log;
  auto opts = fastOptions("");
  opts.capacity = 2;
  EventDelivery d(opts, log.logger());
  for (int i = 0; i < 1000; ++i) d.emit(json{{"n", i}});
  EXPECT_EQ(d.queued(), 0u);
  EXPECT_EQ(log.os.str(), "");
}

TEST(EventDelivery, UnusableUrlDropsEventsAndKeepsTheTaskAlive) {
  test::EventSink sink;
  for (const char* url : {"not a url", "ftp://127.0.0.1/x", "http://127.0.0.1:1/refused"}) {
    EventDelivery d(fastOptions(url), Logger(LogLevel::kDisabled));
    d.emit(json{{"n", 1}});
    d.emit(json{{"n", 2}});
    for (int i = 0; i < 500 && d.queued() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(d.queued(), 0u) << url;
  }
}

TEST(EventDelivery, QueuedEventsReachAnEndpointThatComesBack) {
  test::EventSink sink(503);
  auto opts = fastOptions(sink.url());
  opts.retryWaits = {200ms, 200ms, 200ms};
  EventDelivery d(opts, Logger(LogLevel::kDisabled));
  for (int i = 0; i < 5; ++i) d.emit(json{{"n", i}});
  ASSERT_TRUE(sink.waitFor(1, 10s));
  sink.setStatus(200);
  ASSERT_TRUE(sink.waitFor(6, 20s));
  std::this_thread::sleep_for(300ms);
  // The first event may have been dropped after three 503s; the rest arrive in order.
  std::vector<int> delivered;
  for (const auto& e : sink.events()) delivered.push_back(json::parse(e.body)["n"]);
  std::vector<int> tail(delivered.end() - 4, delivered.end());
  EXPECT_EQ(tail, (std::vector<int>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace mx
