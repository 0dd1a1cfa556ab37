// Event delivery against endpoints that answer with something other than HTTP: every such
// answer is a failed attempt, so each event gets its three attempts before it is dropped.
#include <gtest/gtest.h>

// clang-format off
#include <utility>  // Boost 1.74's Asio needs it before its own headers under C++20 (g++ 12)
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
// clang-format on

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "host/event_delivery.h"

namespace mx {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace asio = boost::asio;
using asio::ip::tcp;

// A TCP endpoint that reads each posted event and answers it with `reply`, except for the event
// {"n":<okN>}, which gets a proper 200 answer so the test knows everything before it is done.
class OddEndpoint {
 public:
  OddEndpoint(std::string reply, int okN) : reply_(std::move(reply)), okN_(okN) {
    boost::system::error_code ec;
    acceptor_.open(tcp::v4(), ec);
    if (!ec) acceptor_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
    if (!ec) acceptor_.listen(16, ec);
    if (ec) ADD_FAILURE() << "listen failed: " << ec.message();
    port_ = ec ? 0 : acceptor_.local_endpoint().port();
    acceptNext();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~OddEndpoint() {
    // Closing the listener ends the pending accept, and with it the thread's work.
    asio::post(io_, [this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
    });
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/events"; }
  // The "n" of every event received, in order of arrival.
  std::vector<int> received() const EXCLUDES(mu_) {
    MutexLock l(mu_);
    return received_;
  }
  // Waits for the 200-answered event (or the test's safety limit).
  bool waitForOk() const EXCLUDES(mu_) {
    MutexLock l(mu_);
    auto until = std::chrono::steady_clock::now() + 60s;
    while (!okSeen_) {
      if (!cv_.waitUntil(mu_, until)) return okSeen_;
    }
    return true;
  }

 private:
  void acceptNext() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket c) {
      if (ec) return;
      serve(c);
      acceptNext();
    });
  }
  void serve(tcp::socket& c) EXCLUDES(mu_) {
    int n = readEvent(c);
    bool ok = n == okN_;
    std::string out =
        ok ? "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n" : reply_;
    boost::system::error_code ignored;
    if (!out.empty()) asio::write(c, asio::buffer(out), ignored);
    c.close(ignored);
    MutexLock l(mu_);
    received_.push_back(n);
    okSeen_ = okSeen_ || ok;
    cv_.notifyAll();
  }
  // Reads one request and returns the "n" of its JSON body (-1 when unreadable).
  static int readEvent(tcp::socket& c) {
    std::string in;
    char buf[4096];
    size_t need = std::string::npos;
    while (need == std::string::npos || in.size() < need) {
      boost::system::error_code ec;
      size_t got = c.read_some(asio::buffer(buf), ec);
      if (ec || got == 0) return -1;
      in.append(buf, got);
      auto end = in.find("\r\n\r\n");
      auto cl = in.find("Content-Length: ");
      if (end != std::string::npos && cl != std::string::npos) {
        need = end + 4 + std::stoul(in.substr(cl + 16));
      }
    }
    auto body = json::parse(in.substr(in.find("\r\n\r\n") + 4), nullptr, false);
    return body.is_object() && body.contains("n") ? body["n"].get<int>() : -1;
  }

  const std::string reply_;
  const int okN_;
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  int port_ = 0;
  std::thread thread_;  // runs io_: one connection at a time, read and answered in turn
  mutable Mutex mu_;
  mutable CondVar cv_;
  std::vector<int> received_ GUARDED_BY(mu_);
  bool okSeen_ GUARDED_BY(mu_) = false;
};

TEST(EventRetry, AnswersThatAreNotHttpAreFailedAttempts) {
  struct Case {
    const char* name;
    std::string reply;
  } cases[] = {
      {"plain text", "hello there\r\n\r\n"},
      {"binary bytes", std::string("\x00\xff\x13\x37garbage", 11)},
      {"a broken status line", "HTTP/1.1 abc\r\n\r\n"},
      {"the connection closed without a word", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OddEndpoint endpoint(c.reply, /*okN=*/3);
    EventDeliveryOptions o;
    o.url = endpoint.url();
    o.key = "k";
    o.attemptTimeout = 10s;
    o.retryWaits = {1ms, 2ms, 3ms};
    {
      EventDelivery d(o, Logger(LogLevel::kDisabled));
      for (int n = 1; n <= 3; ++n) d.emit(json{{"n", n}});
      ASSERT_TRUE(endpoint.waitForOk());
    }
    EXPECT_EQ(endpoint.received(), (std::vector<int>{1, 1, 1, 2, 2, 2, 3}));
  }
}

}  // namespace
}  // namespace mx
