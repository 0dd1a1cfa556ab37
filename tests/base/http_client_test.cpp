// The HTTP client against loopback servers: requests that can't be written as they were meant
// are refused, streams reach their reader whole however slowly it reads, the end of a context
// or of the reader's interest ends a stream, and many clients at once share the transfer loop.
#include "base/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/http_server.h"
#include "base/tasks.h"
#include "tests/support/event_sink.h"

namespace mx {
namespace {

using namespace std::chrono_literals;

HttpRequest post(const test::EventSink& sink, std::string name, std::string value) {
  HttpRequest req;
  req.method = "POST";
  req.url = sink.url();
  req.body = "{}";
  req.timeout = 10s;
  req.headers.emplace_back(std::move(name), std::move(value));
  return req;
}

// CR or LF in a header would end its line and start a header of the caller's choosing; NUL
// would cut it short. Such a request is refused before anything is sent.
TEST(HttpClient, HeadersThatWouldSplitTheirLineAreRefusedUnsent) {
  struct Case {
    std::string name, value;
  };
  const Case cases[] = {
      {"Cookie", "xs=1\r\nX: y"}, {"Cookie", "xs=1\nX: y"},
      {"Cookie", "xs=1\rX: y"},   {"Cookie", std::string("xs=1\0X: y", 9)},
      {"X-A\r\nX", "y"},          {std::string("X-A\0", 4), "y"},
  };
  test::EventSink sink;
  HttpClient http;
  for (const auto& c : cases) {
    auto r = http.send(Context::background(), post(sink, c.name, c.value));
    ASSERT_FALSE(r.ok()) << c.name << ": " << c.value;
    EXPECT_EQ(r.error().kind(), ErrKind::kInvalidRequest) << r.error().text();
    EXPECT_EQ(r.error().text().find("xs=1"), std::string::npos) << "a value is never quoted";

    auto s = http.stream(Context::background(), post(sink, c.name, c.value),
                         [](std::string_view) { return true; });
    ASSERT_FALSE(s.ok()) << c.name << ": " << c.value;
    EXPECT_EQ(s.error().kind(), ErrKind::kInvalidRequest) << s.error().text();
  }
  // Blanks and tabs are ordinary header text; the server is reachable and counts requests.
  auto ok = http.send(Context::background(), post(sink, "Cookie", "xs=1; \tdatr=2"));
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(sink.events().size(), 1u) << "only the clean request reached the server";
}

// A server whose answer to every request is a chunked stream written by `body` on a task.
class StreamServer {
 public:
  explicit StreamServer(std::function<void(http::Exchange&)> body)
      : server_(http::ServerOptions(), [this, body](std::shared_ptr<http::Exchange> ex) {
          ex->startStream(200, "application/octet-stream");
          tasks_.spawn([ex, body] { body(*ex); });
        }) {
    EXPECT_TRUE(server_.listen("127.0.0.1", 0).ok());
    server_.start();
  }
  ~StreamServer() { server_.shutdown(10s); }
  HttpRequest get() const {
    HttpRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(server_.port()) + "/";
    req.timeout = 60s;
    return req;
  }

 private:
  TaskGroup tasks_;  // joined after the server has shut down, which ends the streams' writes
  http::Server server_;
};

std::string pattern(size_t chunk, size_t size) {
  return std::string(size, static_cast<char>('a' + chunk % 26));
}

// A reader that stops for a while gets every byte, in order: the transfer waits for it.
TEST(HttpClient, AStreamReadSlowlyLosesNothing) {
  constexpr size_t kChunks = 48, kChunk = 64u << 10;  // 3 MiB, more than a reader may fall behind
  StreamServer server([](http::Exchange& ex) {
    for (size_t i = 0; i < kChunks; ++i) {
      if (!ex.write(pattern(i, kChunk))) return;
    }
    ex.finish();
  });
  std::string want;
  for (size_t i = 0; i < kChunks; ++i) want += pattern(i, kChunk);
  HttpClient http;
  std::string got;
  bool slept = false;
  auto st = http.stream(Context::background(), server.get(), [&](std::string_view d) {
    if (!std::exchange(slept, true)) std::this_thread::sleep_for(300ms);
    got.append(d);
    return true;
  });
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(*st, 200);
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "the bytes came out of order";
}

// A stream that never ends stops when its context ends or its reader wants no more.
TEST(HttpClient, AnEndlessStreamEndsWithItsContextOrItsReader) {
  StreamServer server([](http::Exchange& ex) {
    while (ex.write("x")) ex.request().ctx->sleep(20ms);
  });
  HttpClient http;
  {
    auto ctx = Context::withCancel(Context::background());
    auto st = http.stream(ctx, server.get(), [&](std::string_view) {
      ctx->cancel();
      return true;
    });
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind(), ErrKind::kCancelled) << st.error().text();
  }
  {
    auto st =
        http.stream(Context::background(), server.get(), [](std::string_view) { return false; });
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind(), ErrKind::kCancelled) << st.error().text();
  }
  // The client is as good as new.
  std::string got;
  auto ctx = Context::withCancel(Context::background());
  auto st = http.stream(ctx, server.get(), [&](std::string_view d) {
    got.append(d);
    if (got.size() >= 3) ctx->cancel();
    return true;
  });
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(got.substr(0, 3), "xxx");
}

// Clients on many threads at once, each with requests of its own: every answer reaches its
// caller.
TEST(HttpClient, ManyClientsAtOnceEachGetTheirAnswers) {
  test::EventSink sink;
  constexpr int kClients = 12, kRequests = 15;
  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> threads;
    for (int c = 0; c < kClients; ++c) {
      threads.emplace_back([&] {
        HttpClient http;
        for (int i = 0; i < kRequests; ++i) {
          auto r = http.send(Context::background(), post(sink, "X-N", std::to_string(i)));
          if (r.ok() && r->status == 200) ++ok;
        }
      });
    }
  }
  EXPECT_EQ(ok.load(), kClients * kRequests);
  EXPECT_EQ(sink.events().size(), static_cast<size_t>(kClients * kRequests));
}

}  // namespace
}  // namespace mx
