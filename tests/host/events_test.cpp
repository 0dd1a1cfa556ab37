#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "host/event_delivery.h"
#include "tests/support/event_sink.h"
#include "tests/support/eventually.h"
#include "tests/support/manual_clock.h"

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

// The "n" of every post the sink received, in arrival order.
std::vector<int> postedNumbers(const test::EventSink& sink) {
  std::vector<int> out;
  for (const auto& e : sink.events()) out.push_back(json::parse(e.body)["n"]);
  return out;
}

// Drives a delivery on the fake clock: once the sink has seen `posts` posts in all, the task is
// asleep in a retry wait, which the clock then passes.
void passRetryWait(test::ManualClock& clock, const test::EventSink& sink, size_t posts) {
  ASSERT_TRUE(sink.waitFor(posts, 20s));
  ASSERT_TRUE(clock.awaitWaiters(1));
  clock.advance(1h);
}

// Every attempt of every event, exactly: 5xx is retried up to three attempts with a wait after
// each (the event dropped after the last), everything else is final. A last event posted to a
// healthy endpoint shows that no extra attempt came in between.
TEST(EventDelivery, RetryPolicyByStatus) {
  struct Case {
    int status;
    std::vector<int> posts;  // the "n" of each post, in order
  } cases[] = {
      {200, {1, 2, 3}},
      {404, {1, 2, 3}},
      {400, {1, 2, 3}},
      {503, {1, 1, 1, 2, 2, 2, 3}},
      {500, {1, 1, 1, 2, 2, 2, 3}},
  };
  for (const auto& c : cases) {
    test::ManualClock clock;
    test::EventSink sink(c.status);
    auto opts = fastOptions(sink.url());
    opts.clock = &clock;
    EventDelivery d(opts, Logger(LogLevel::kDisabled));
    d.emit(json{{"n", 1}});
    d.emit(json{{"n", 2}});
    if (c.status >= 500) {
      for (size_t posts = 1; posts <= 6; ++posts) passRetryWait(clock, sink, posts);
    }
    ASSERT_TRUE(sink.waitFor(c.posts.size() - 1, 20s)) << c.status;
    sink.setStatus(200);
    d.emit(json{{"n", 3}});
    ASSERT_TRUE(sink.waitFor(c.posts.size(), 20s)) << c.status;
    EXPECT_EQ(postedNumbers(sink), c.posts) << c.status;
  }
}

TEST(EventDelivery, AnswerBodiesAreNotReadSoABigOneIsNoFailure) {
  test::ManualClock clock;  // a failed attempt would wait for it, and never retry
  test::EventSink sink;
  sink.setBody(std::string(4u << 20, 'x'));
  auto opts = fastOptions(sink.url());
  opts.clock = &clock;
  EventDelivery d(opts, Logger(LogLevel::kDisabled));
  for (int i = 1; i <= 3; ++i) d.emit(json{{"n", i}});
  ASSERT_TRUE(sink.waitFor(3, 20s));
  EXPECT_EQ(postedNumbers(sink), (std::vector<int>{1, 2, 3}));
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
    EXPECT_TRUE(test::eventually([&] { return d.queued() == 0; })) << url;
  }
}

// Events queued while the endpoint fails reach it in order once it is back; an event that
// failed three times is dropped, the ones behind it are not.
TEST(EventDelivery, QueuedEventsReachAnEndpointThatComesBack) {
  struct Case {
    const char* name;
    size_t failures;  // 503 answers before the endpoint is back
    std::vector<int> posts;
  } cases[] = {
      {"back at the second attempt", 1, {0, 0, 1, 2, 3, 4}},
      {"back at the third attempt", 2, {0, 0, 0, 1, 2, 3, 4}},
      {"back after the first event was dropped", 3, {0, 0, 0, 1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    test::ManualClock clock;
    test::EventSink sink(503);
    auto opts = fastOptions(sink.url());
    opts.clock = &clock;
    EventDelivery d(opts, Logger(LogLevel::kDisabled));
    for (int i = 0; i < 5; ++i) d.emit(json{{"n", i}});
    for (size_t posts = 1; posts < c.failures; ++posts) passRetryWait(clock, sink, posts);
    ASSERT_TRUE(sink.waitFor(c.failures, 20s)) << c.name;
    ASSERT_TRUE(clock.awaitWaiters(1)) << c.name;
    sink.setStatus(200);
    clock.advance(1h);
    ASSERT_TRUE(sink.waitFor(c.posts.size(), 20s)) << c.name;
    EXPECT_EQ(d.queued(), 0u) << c.name;
    EXPECT_EQ(postedNumbers(sink), c.posts) << c.name;
  }
}

}  // namespace
}  // namespace mx
