// The API frame over real loopback connections: limits enforced before any route runs, slow
// requests and stalled connections that don't hold up others, cancellation when the host goes
// away, pipelining, the key check for every method, and shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "base/tasks.h"
#include "host/api.h"
#include "host/bridge.h"
#include "host/api_server.h"
#include "tests/support/eventually.h"
#include "tests/support/raw_connection.h"
#include "tests/support/served_api.h"

namespace mx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::RawAnswer;
using test::RawConnection;

constexpr auto kWait = 10s;  // a bound for answers that should come at once, never reached

// Each test gets its own server with the normal route table plus three test routes. The handlers
// and the test body share the signals and counters below; the counters are atomic because a
// handler changes them while the test body polls them.
class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto routes = routeTable();
    // Hangs until released or until its context ends.
    routes.push_back({"GET", "/test/hang", [this](Bridge&, const ApiRequest& req, const auto&) {
                        // Raised before the wait, so a test that sees the count knows the request
                        // is inside the route and not still being read.
                        ++hanging_;
                        // The wait gives false when the context ends or after 60 s. That is well
                        // over kWait, so the time running out here can't pass for a cancellation:
                        // a test waiting for cancelled_ has failed by then.
                        bool released = release_.wait(req.ctx, 60s);
                        if (!released) cancelled_.fire();
                        --hanging_;
                        return ApiAnswer{200, {{"released", released}}};
                      }});
    // Counts its runs and answers its body.
    routes.push_back({"POST", "/test/echo", [this](Bridge&, const ApiRequest& req, const auto&) {
                        ++echoes_;
                        return ApiAnswer{200, req.body};
                      }});
    // Stands for a route that fails unexpectedly. The client must get a plain 500 "internal
    // error", without the exception's text.
    routes.push_back(
        {"GET", "/test/throw", [](Bridge&, const ApiRequest&, const auto&) -> ApiAnswer {
           throw std::runtime_error("boom");
         }});
    served_ =
        std::make_unique<test::ServedApi>(std::vector<std::string>{"admin"}, std::move(routes));
    ASSERT_TRUE(served_->ok());
  }
  void TearDown() override {
    // Frees handlers still inside /test/hang, so that taking the server down has nothing to wait
    // for.
    release_.fire();
    // The server must go here and not with the fixture's members: served_ is declared first and so
    // would be destroyed last, after the signals and counters its handlers use through this.
    served_.reset();
  }

  int port() const { return served_->port(); }
  ApiServer& server() { return served_->server(); }

  // A request with the key; a body brings its Content-Length.
  static std::string request(const std::string& method, const std::string& path,
                             const std::string& body = "", const std::string& extra = "") {
    std::string r = method + " " + path + " HTTP/1.1\r\nHost: x\r\nX-Internal-Key: secret\r\n";
    if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    // extra holds whole header lines, each with its own CRLF, because the blank line ending the
    // head follows directly.
    return r + extra + "\r\n" + body;
  }

  std::unique_ptr<test::ServedApi> served_;
  Signal release_;
  Signal cancelled_;
  std::atomic<int> hanging_{0};
  std::atomic<int> echoes_{0};
};

// Holds 136 connections open at once (8 inside a route, 64 idle, 64 with an unfinished head) and
// asks for /status on a fresh one in three rounds. A server that gave a worker to every connection
// or hanging request could run out and miss kWait.
TEST_F(FrameTest, SlowRequestsAndStalledConnectionsDoNotDelayStatus) {
  std::vector<std::unique_ptr<RawConnection>> hung, idle, trickling;
  for (int i = 0; i < 8; ++i) {
    hung.push_back(std::make_unique<RawConnection>(port(), request("GET", "/test/hang")));
  }
  // All eight must be inside the route first, or the status checks might run before the load
  // exists.
  ASSERT_TRUE(test::eventually([&] { return hanging_ == 8; }));
  for (int i = 0; i < 64; ++i) {
    idle.push_back(std::make_unique<RawConnection>(port()));
    if (i % 2 == 0) {  // half of them after a request, kept alive
      idle.back()->send(request("GET", "/status"));
      ASSERT_EQ(idle.back()->readAnswers(1, kWait).size(), 1u);
    }
    // The blank line is missing, so these heads stay incomplete; the rounds below add one more
    // header line each time without ending them.
    trickling.push_back(
        std::make_unique<RawConnection>(port(), "GET /status HTTP/1.1\r\nHost: x\r\n"));
  }
  for (int round = 0; round < 3; ++round) {
    for (auto& t : trickling) t->send("X-Line-" + std::to_string(round) + ": ...\r\n");
    RawConnection c(port(), request("GET", "/status"));
    auto answers = c.readAnswers(1, kWait);
    ASSERT_EQ(answers.size(), 1u) << round;
    EXPECT_EQ(answers[0].status, 200);
    EXPECT_EQ(json::parse(answers[0].body)["state"], "paused");
  }
  // The eight requests must have survived all of this: "released" is true only if their contexts
  // did not end first.
  release_.fire();
  for (auto& h : hung) {
    auto answers = h->readAnswers(1, kWait);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(json::parse(answers[0].body), json({{"released", true}}));
  }
}

TEST_F(FrameTest, ClosingTheConnectionCancelsTheRequest) {
  {
    RawConnection c(port(), request("GET", "/test/hang"));
    // Closing earlier could drop the request before its route runs, and then nothing would fire
    // cancelled_.
    ASSERT_TRUE(test::eventually([&] { return hanging_ == 1; }));
  }
  EXPECT_TRUE(cancelled_.wait(nullptr, kWait));
  // Polled, because the handler fires cancelled_ before it lowers the count.
  EXPECT_TRUE(test::eventually([&] { return hanging_ == 0; }));
}

TEST_F(FrameTest, RequestsBreakingTheLimitsNeverReachARoute) {
  std::string manyLines;
  // Adds lines of some 52 bytes until their total passes 64 KiB, so no single line is long; the
  // next case covers one long line.
  for (int i = 0; manyLines.size() <= (64u << 10); ++i) {
    manyLines += "X-Line-" + std::to_string(i) + ": " + std::string(40, 'v') + "\r\n";
  }
  // Carries the right key, so a refusal comes from the limits and not from the key check.
  const std::string echo = "POST /test/echo HTTP/1.1\r\nHost: x\r\nX-Internal-Key: secret\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    bool stopSending;  // the client sends no more after these bytes
    int status;
  };
  // 67108865 is 64 MiB plus one byte. That case sends only five bytes of body and keeps its
  // sending side open, so the 413 has to come from the declared length alone.
  const Case cases[] = {
      {"many header lines", echo + manyLines + "Content-Length: 2\r\n\r\n{}", false, 431},
      {"one huge header", echo + "X-Big: " + std::string(70000, 'v') + "\r\n\r\n", false, 431},
      {"body over the cap", echo + "Content-Length: 67108865\r\n\r\n{\"a\":", false, 413},
      {"truncated body", echo + "Content-Length: 100\r\n\r\n{\"a\":", true, 400},
      {"truncated chunked body", echo + "Transfer-Encoding: chunked\r\n\r\n5\r\n{\"a\":", true,
       400},
      {"bad chunk", echo + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", false, 400},
      {"no request line", "NOT HTTP\r\n\r\n", false, 400},
  };
  for (const auto& c : cases) {
    RawConnection conn(port(), c.bytes);
    // Ends the client's sending side while it can still read. Without this the server could not
    // tell a truncated body from a slow one.
    if (c.stopSending) conn.shutdownWrite();
    auto answers = conn.readAnswers(1, kWait);
    ASSERT_EQ(answers.size(), 1u) << c.name;
    EXPECT_EQ(answers[0].status, c.status) << c.name;
    EXPECT_EQ(answers[0].headers["content-type"], "application/json; charset=utf-8") << c.name;
    EXPECT_TRUE(json::parse(answers[0].body).contains("error")) << c.name;
    // Once a request can't be framed, nobody knows where the next one would start, so the
    // connection has to end.
    EXPECT_TRUE(conn.waitClosed(kWait)) << c.name;
  }
  { RawConnection gone(port(), echo + "Content-Length: 100\r\n\r\n{\"a\":"); }
  // Shutting down waits for every request in flight: none may have run.
  EXPECT_TRUE(server().shutdown(kWait));
  EXPECT_EQ(echoes_, 0);
}

// Sends seven requests in one write and compares the answers by position. The exception in third
// place must cost only its own request: the four after it are still answered on the same
// connection.
TEST_F(FrameTest, PipelinedRequestsAreAnsweredInOrder) {
  RawConnection c(port(), request("POST", "/test/echo", R"({"n":1})") +
                              request("GET", "/status?acc=ghost") + request("GET", "/test/throw") +
                              request("POST", "/test/echo", R"({"n":2})") + request("GET", "/all") +
                              request("TRACE", "/status") + request("POST", "/key"));
  auto answers = c.readAnswers(7, kWait);
  ASSERT_EQ(answers.size(), 7u);
  const std::pair<int, json> want[] = {
      {200, {{"n", 1}}},
      {200,
       {{"error", nullptr},
        {"has_creds", false},
        {"me", {{"id", ""}, {"name", ""}}},
        {"state", "logged_out"}}},
      {500, {{"error", "internal error"}}},
      {200, {{"n", 2}}},
      {200, {{"admin", {{"error", nullptr}, {"name", ""}, {"state", "paused"}}}}},
      {404, {{"error", "not found"}}},
      {200, {{"ok", true}}},  // a POST with neither body nor length has an empty body
  };
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(answers[i].status, want[i].first) << i;
    // Parsing without exceptions turns a malformed body into a discarded value, which fails the
    // comparison instead of ending the test.
    EXPECT_EQ(json::parse(answers[i].body, nullptr, false), want[i].second) << i;
  }
}

// Sends three requests per method on one connection: without the key, then with it to /all and to
// /status. The 403 must leave the connection usable, since the other two answers arrive on it.
// BREW shows that a method unknown to HTTP goes the same way.
TEST_F(FrameTest, EveryMethodPassesTheKeyCheck) {
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "TRACE", "BREW"}) {
    RawConnection c(port(), std::string(method) + " /all HTTP/1.1\r\nHost: x\r\n\r\n" +
                                request(method, "/all") + request(method, "/status?acc=ghost"));
    auto answers = c.readAnswers(3, kWait);
    ASSERT_EQ(answers.size(), 3u) << method;
    EXPECT_EQ(answers[0].status, 403) << method;
    EXPECT_EQ(json::parse(answers[0].body), json({{"error", "forbidden"}})) << method;
    EXPECT_EQ(answers[1].status, 200) << method;  // /all answers every method
    EXPECT_EQ(answers[2].status, std::string(method) == "GET" ? 200 : 404) << method;
  }
  // HEAD: the answer's head only.
  RawConnection head(port(), "HEAD /status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string raw = head.readAll(kWait);
  // rfind from position 0 tests for a prefix.
  EXPECT_EQ(raw.rfind("HTTP/1.1 403", 0), 0u) << raw;
  EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4), "");
}

// The body is left out of the helper call, so the length is given by hand: {"n":3} is 7 bytes.
// They are sent only after the interim 100 answer.
TEST_F(FrameTest, BodyArrivesAfterContinue) {
  RawConnection c(port(), request("POST", "/test/echo", "",
                                  "Expect: 100-continue\r\n"
                                  "Content-Length: 7\r\n"));
  auto interim = c.readAnswers(1, kWait);
  ASSERT_EQ(interim.size(), 1u);
  EXPECT_EQ(interim[0].status, 100);
  c.send(R"({"n":3})");
  auto answers = c.readAnswers(1, kWait);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(json::parse(answers[0].body), json({{"n", 3}}));
}

// Covers three states at shutdown: idle after an answer, in the middle of a head, and inside a
// route. Only the last makes shutdown report false, yet all three connections must close.
TEST_F(FrameTest, ShutdownClosesIdleConnectionsAndCancelsStragglers) {
  RawConnection idle(port(), request("GET", "/status"));
  ASSERT_EQ(idle.readAnswers(1, kWait).size(), 1u);
  RawConnection partial(port(), "GET /status HTTP/1.1\r\nHost: x\r\n");
  RawConnection hung(port(), request("GET", "/test/hang"));
  ASSERT_TRUE(test::eventually([&] { return hanging_ == 1; }));

  EXPECT_FALSE(server().shutdown(100ms));  // the hanging request outlived its grace
  EXPECT_TRUE(cancelled_.wait(nullptr, kWait));
  EXPECT_TRUE(idle.waitClosed(kWait));
  EXPECT_TRUE(partial.waitClosed(kWait));
  EXPECT_TRUE(hung.waitClosed(kWait));
}

// With no request in flight shutdown reports true, even with a connection that has not sent a
// single byte.
TEST_F(FrameTest, ShutdownWithOnlyIdleConnectionsIsClean) {
  RawConnection idle(port(), request("GET", "/status"));
  ASSERT_EQ(idle.readAnswers(1, kWait).size(), 1u);
  RawConnection silent(port());
  EXPECT_TRUE(server().shutdown(kWait));
  EXPECT_TRUE(idle.waitClosed(kWait));
  EXPECT_TRUE(silent.waitClosed(kWait));
}

}  // namespace
}  // namespace mx
