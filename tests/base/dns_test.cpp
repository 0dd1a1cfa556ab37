// DNS lookups through our own servers: an answer is found, a silent server gives way to the
// caller's context, and an HTTP request's lookup spends the request's own time limit.
#include "base/dns.h"

#include <gtest/gtest.h>

// clang-format off
#include <utility>  // Boost 1.74's Asio needs it before its own headers under C++20 (g++ 12)
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
// clang-format on

#include <thread>

#include "base/http_client.h"
#include "tests/support/event_sink.h"

namespace mx {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::udp;

// A UDP socket on a loopback port: a DNS server that reads queries and, when asked to, answers
// A questions with 10.1.2.3 and every other question with no records.
class UdpDnsServer {
 public:
  UdpDnsServer() {
    boost::system::error_code ec;
    socket_.open(udp::v4(), ec);
    if (!ec) socket_.bind(udp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
    EXPECT_FALSE(ec) << ec.message();
    port_ = ec ? 0 : socket_.local_endpoint().port();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Reads one query; answers it when `answer` is set. False when none came.
  bool handleOne(bool answer) {
    unsigned char q[512];
    udp::endpoint from;
    size_t n = 0;
    socket_.async_receive_from(asio::buffer(q), from,
                               [&](boost::system::error_code ec, size_t got) {
                                 if (!ec) n = got;
                               });
    io_.restart();
    // A broken lookup must not hang the test run.
    if (io_.run_for(30s) == 0) {
      boost::system::error_code ignored;
      socket_.cancel(ignored);
      io_.restart();
      io_.run();
    }
    if (n < 12) return false;
    if (!answer) return true;
    // The question ends after its name (labels up to a zero byte) and type and class.
    size_t end = 12;
    while (end < n && q[end] != 0) end += q[end] + 1;
    end += 5;
    if (end > n) return false;
    bool typeA = q[end - 4] == 0 && q[end - 3] == 1;
    std::string r(reinterpret_cast<char*>(q), end);
    r[2] = char(0x81);  // a response, recursion desired
    r[3] = char(0x80);  // recursion available, no error
    r[6] = 0;
    r[7] = typeA ? 1 : 0;  // answer count
    r[8] = r[9] = r[10] = r[11] = 0;
    if (typeA) {
      const unsigned char rr[] = {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 1, 2, 3};
      r.append(reinterpret_cast<const char*>(rr), sizeof rr);
    }
    boost::system::error_code ec;
    return socket_.send_to(asio::buffer(r), from, 0, ec) > 0 && !ec;
  }

 private:
  asio::io_context io_;
  udp::socket socket_{io_};
  int port_ = 0;
};

TEST(Dns, AnAnsweringServerGivesTheAddress) {
  UdpDnsServer server;
  std::thread serve([&] {
    // The A and AAAA questions.
    for (int i = 0; i < 2; ++i) server.handleOne(true);
  });
  auto r = lookupHost(Context::background(), {server.address()}, "chat.example", 4s);
  serve.join();
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, "10.1.2.3");
}

TEST(Dns, ASilentServerGivesWayToTheContext) {
  enum class End { kCancel, kDeadline };
  for (End end : {End::kCancel, End::kDeadline}) {
    SCOPED_TRACE(end == End::kCancel ? "cancelled" : "deadline");
    UdpDnsServer server;
    ContextPtr ctx = end == End::kCancel ? Context::withCancel(Context::background())
                                         : Context::withTimeout(Context::background(), 100ms);
    Result<std::string> r = Error("not run");
    // The server's own time is far beyond the test's: only the context can end the lookup.
    std::thread lookup([&] { r = lookupHost(ctx, {server.address()}, "chat.example", 20s); });
    EXPECT_TRUE(server.handleOne(false));  // the query arrived and is never answered
    if (end == End::kCancel) ctx->cancel();
    lookup.join();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(is(r.error(), end == End::kCancel ? ErrKind::kCancelled : ErrKind::kDeadline))
        << r.error().text();
  }
}

// Installs a resolver for one test.
class ResolverScope {
 public:
  explicit ResolverScope(HostResolver r) { setHostResolver(std::move(r)); }
  ~ResolverScope() { setHostResolver(nullptr); }
};

TEST(HttpClientDns, TheLookupRunsInsideTheRequestsTimeLimit) {
  // A resolver that never answers on its own: the request's limit must end it.
  ResolverScope scope([](const ContextPtr& ctx, const std::string&) -> Result<std::string> {
    ctx->wait();
    return Error("lookup ended");
  });
  HttpClient http;
  HttpRequest req;
  req.url = "http://events.example:8080/x";
  req.timeout = 100ms;
  auto r = http.send(Context::background(), req);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is(r.error(), ErrKind::kDeadline)) << r.error().text();
}

TEST(HttpClientDns, TheResolvedAddressIsUsedWithTheUrlsPort) {
  test::EventSink sink;
  std::string asked;
  ResolverScope scope([&asked](const ContextPtr&, const std::string& host) -> Result<std::string> {
    asked = host;
    return std::string("127.0.0.1");
  });
  HttpClient http;
  HttpRequest req;
  req.method = "POST";
  req.url = "http://events.example:" + std::to_string(sink.port()) + "/events";
  req.body = "{}";
  req.timeout = 10s;
  auto r = http.send(Context::background(), req);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(asked, "events.example");
  EXPECT_EQ(sink.events().size(), 1u);
}

}  // namespace
}  // namespace mx
