// The HTTP server on its own: what a handler sees of a request, answers given late or never,
// streamed answers, and listeners that must not share a port.
#include "base/http_server.h"

#include <gtest/gtest.h>

// clang-format off
#include <utility>  // Boost 1.74's Asio needs it before its own headers (mingw g++ 12)
#include <boost/asio/error.hpp>
// clang-format on

#include <atomic>
#include <future>
#include <thread>

#include "base/net.h"
#include "base/tasks.h"
#include "tests/support/eventually.h"
#include "tests/support/raw_connection.h"

namespace mx::http {
namespace {

using namespace std::chrono_literals;
using test::RawConnection;

constexpr auto kWait = 10s;  // a bound for answers that should come at once, never reached

// A server on a free loopback port running the given handler; tasks the handler starts are
// joined before the server goes.
class Served {
 public:
  explicit Served(Handler h) : server_(ServerOptions(), std::move(h)) {
    EXPECT_TRUE(server_.listen("127.0.0.1", 0).ok());
    server_.start();
  }
  int port() const { return server_.port(); }
  Server& server() { return server_; }

 private:
  Server server_;
};

TEST(HttpServer, HandlerSeesTheDecodedRequest) {
  std::promise<Request> got;
  Served s([&](std::shared_ptr<Exchange> ex) {
    got.set_value(ex->request());
    ex->answer(200, "text/plain", "ok");
  });
  RawConnection c(s.port(),
                  "PUT /a%20b/c+d?x=1+2&x=3&y&e=%3D%26&=z HTTP/1.1\r\nHost: h\r\n"
                  "x-internal-KEY: k1\r\nContent-Length: 4\r\n\r\nbody");
  auto answers = c.readAnswers(1, kWait);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].body, "ok");
  EXPECT_EQ(answers[0].headers["content-type"], "text/plain");
  Request seen = got.get_future().get();
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.path, "/a b/c+d");  // '+' is a blank in the query only
  EXPECT_EQ(seen.queryParam("x"), "1 2");
  EXPECT_EQ(seen.query.count("x"), 2u);
  EXPECT_EQ(seen.queryParam("y"), "");
  EXPECT_EQ(seen.queryParam("e"), "=&");
  EXPECT_EQ(seen.queryParam(""), "z");
  EXPECT_EQ(seen.headers.get("X-Internal-Key"), "k1");
  EXPECT_FALSE(seen.headers.has("X-Missing"));
  EXPECT_EQ(seen.body, "body");
  EXPECT_FALSE(seen.bodyCut);
}

// A handler's own fields reach the answer; fields that would break the framing or the header
// block never do, and the answer still reads as one whole answer.
TEST(HttpServer, HandlerFieldsJoinTheAnswerButNeverReframeIt) {
  Served s([](std::shared_ptr<Exchange> ex) {
    ex->setHeader("Location", "https://cdn.example/a");
    ex->setHeader("Content-Length", "999");
    ex->setHeader("transfer-encoding", "chunked");
    ex->setHeader("Connection", "close");
    ex->setHeader("Content-Type", "text/html");
    ex->setHeader("X-Split", "a\r\nX-Injected: 1");
    ex->setHeader("X-Injected: 1\r\nX-B", "b");
    ex->setHeader(std::string("X-Nul\0", 6), "c");
    ex->answer(302, "text/plain", "moved");
  });
  RawConnection c(s.port(), "GET / HTTP/1.1\r\nHost: h\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n");
  auto answers = c.readAnswers(2, kWait);
  ASSERT_EQ(answers.size(), 2u) << "the connection stays usable";
  EXPECT_EQ(answers[0].status, 302);
  EXPECT_EQ(answers[0].body, "moved");
  EXPECT_EQ(answers[0].headers["location"], "https://cdn.example/a");
  EXPECT_EQ(answers[0].headers["content-type"], "text/plain");
  EXPECT_EQ(answers[0].headers["content-length"], "5");
  EXPECT_EQ(answers[0].headers.count("x-injected"), 0u);
  EXPECT_EQ(answers[0].headers.count("x-split"), 0u);
  EXPECT_EQ(answers[0].headers.count("transfer-encoding"), 0u);
}

// Statuses that frame no body answer without one (and without a length), whatever body the
// handler gave, and the connection goes on to the next request.
TEST(HttpServer, AnswersThatCarryNoBodyDropTheHandlersBody) {
  Served s([](std::shared_ptr<Exchange> ex) {
    const std::string& p = ex->request().path;
    if (p == "/ok") return ex->answer(200, "text/plain", "ok");
    ex->answer(std::stoi(p.substr(1)), "application/json", "{\"body\":true}");
  });
  for (const char* method : {"GET", "HEAD"}) {
    for (int status : {204, 304}) {
      SCOPED_TRACE(std::string(method) + " " + std::to_string(status));
      RawConnection c(s.port(),
                      std::string(method) + " /" + std::to_string(status) +
                          " HTTP/1.1\r\nHost: h\r\n\r\nGET /ok HTTP/1.1\r\nHost: h\r\n\r\n");
      auto answers = c.readAnswers(2, kWait);
      ASSERT_EQ(answers.size(), 2u) << "the connection stays usable";
      EXPECT_EQ(answers[0].status, status);
      EXPECT_EQ(answers[0].headers.count("content-length"), 0u);
      EXPECT_EQ(answers[0].body, "");
      EXPECT_EQ(answers[1].body, "ok");
    }
  }
}
TEST(HttpServer, BodiesPastTheKeptPartAreCut) {
  ServerOptions o;
  o.bodyKept = 3;
  std::promise<Request> got;
  Server server(o, [&](std::shared_ptr<Exchange> ex) {
    got.set_value(ex->request());
    ex->answer(200, "text/plain", "");
  });
  ASSERT_TRUE(server.listen("127.0.0.1", 0).ok());
  server.start();
  RawConnection c(server.port(), "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcde");
  ASSERT_EQ(c.readAnswers(1, kWait).size(), 1u);
  Request seen = got.get_future().get();
  EXPECT_EQ(seen.body, "abc");
  EXPECT_TRUE(seen.bodyCut);
}

TEST(HttpServer, AnswersLateFromATaskOrNeverAt500) {
  TaskGroup tasks;
  Served s([&](std::shared_ptr<Exchange> ex) {
    if (ex->request().path == "/late") {
      tasks.spawn([ex] {
        ex->answer(201, "text/plain", "late");
        ex->answer(202, "text/plain", "again");  // ignored
      });
    }
    // "/never": dropped unanswered
  });
  RawConnection c(s.port(), "GET /never HTTP/1.1\r\n\r\nGET /late HTTP/1.1\r\n\r\n");
  auto answers = c.readAnswers(2, kWait);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].status, 500);
  EXPECT_EQ(answers[0].body, "{\"error\":\"internal error\"}\n");
  EXPECT_EQ(answers[1].status, 201);
  EXPECT_EQ(answers[1].body, "late");
  tasks.joinAll();
}

TEST(HttpServer, ADroppedExchangeClosesTheConnectionWithoutAnAnswer) {
  TaskGroup tasks;
  Served s([&](std::shared_ptr<Exchange> ex) {
    if (ex->request().path == "/ok") return ex->answer(200, "text/plain", "ok");
    tasks.spawn([ex] {
      ex->drop();
      ex->answer(200, "text/plain", "too late");  // ignored
    });
  });
  // Answers before the dropped one still arrive; nothing after it does.
  RawConnection c(s.port(),
                  "GET /ok HTTP/1.1\r\n\r\nGET /drop HTTP/1.1\r\n\r\nGET /ok HTTP/1.1\r\n\r\n");
  std::string raw = c.readAll(kWait);
  EXPECT_EQ(raw.find("HTTP/1.1 200"), 0u) << raw;
  EXPECT_EQ(raw.find("HTTP/1.1", 1), std::string::npos) << raw;
  tasks.joinAll();
}

TEST(HttpServer, StreamsChunksInOrderUntilTheClientLeaves) {
  TaskGroup tasks;
  Signal stopped;
  std::atomic<int> written{0};
  Served s([&](std::shared_ptr<Exchange> ex) {
    ex->startStream(200, "application/x-ndjson");
    tasks.spawn([&, ex] {
      if (ex->request().path == "/three") {
        for (int i = 1; i <= 3; ++i) ex->write("{\"n\":" + std::to_string(i) + "}\n");
        ex->finish();
        return;
      }
      while (ex->write("{}\n")) ++written;  // until the client is gone
      stopped.fire();
    });
  });
  {
    RawConnection c(s.port(), "GET /three HTTP/1.1\r\nConnection: close\r\n\r\n");
    std::string raw = c.readAll(kWait);
    EXPECT_NE(raw.find("Transfer-Encoding: chunked"), std::string::npos) << raw;
    EXPECT_NE(raw.find("Content-Type: application/x-ndjson"), std::string::npos) << raw;
    std::string body = raw.substr(raw.find("\r\n\r\n") + 4);
    EXPECT_EQ(body, "8\r\n{\"n\":1}\n\r\n8\r\n{\"n\":2}\n\r\n8\r\n{\"n\":3}\n\r\n0\r\n\r\n");
  }
  {
    RawConnection c(s.port(), "GET /endless HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(test::eventually([&] { return written > 0; }));
  }
  EXPECT_TRUE(stopped.wait(nullptr, kWait));
  tasks.joinAll();
}

TEST(HttpServer, ShutdownEndsOpenStreams) {
  TaskGroup tasks;
  Signal stopped;
  std::atomic<int> written{0};
  Served s([&](std::shared_ptr<Exchange> ex) {
    ex->startStream(200, "application/x-ndjson");
    tasks.spawn([&, ex] {
      while (ex->write("{}\n")) {
        ++written;
        ex->request().ctx->sleep(1ms);
      }
      stopped.fire();
    });
  });
  RawConnection c(s.port(), "GET / HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(test::eventually([&] { return written > 0; }));
  EXPECT_TRUE(s.server().shutdown(kWait));  // the stream's context is cancelled at once
  EXPECT_TRUE(stopped.wait(nullptr, kWait));
  tasks.joinAll();
}

TEST(HttpServer, APortHeldByAnotherListenerIsRefused) {
  Served first([](std::shared_ptr<Exchange> ex) { ex->answer(200, "text/plain", ""); });
  Server second(ServerOptions(), [](std::shared_ptr<Exchange>) {});
  auto st = second.listen("127.0.0.1", static_cast<uint16_t>(first.port()));
  ASSERT_FALSE(st.ok());
  // The system's own wording of "address in use" (EADDRINUSE, WSAEADDRINUSE).
  EXPECT_EQ(st.error().text(), "listen tcp 127.0.0.1:" + std::to_string(first.port()) + ": " +
                                   socketErrorText(boost::asio::error::address_in_use));
}

}  // namespace
}  // namespace mx::http
