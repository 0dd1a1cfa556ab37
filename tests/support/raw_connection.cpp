/*
 * Drives one blocking loopback socket and cuts what it receives into HTTP answers. Reads go
 * through readMore(), which appends to the buffer in_; readAnswers() takes whole answers off its
 * front, while readAll() and waitClosed() drain the stream instead. Each of these turns its
 * timeout into one deadline shared by all its reads, so a slow trickle of bytes can't extend it.
 */
#include "tests/support/raw_connection.h"

// clang-format off
#include <utility>  // Boost 1.74's Asio needs it before its own headers under C++20 (g++ 12)
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
// clang-format on

#include <algorithm>
#include <cctype>

namespace mx::test {

namespace {

// Parses one answer at the front of `in`; erases it and returns true when complete.
bool takeAnswer(std::string& in, RawAnswer& out) {
  // Until the answer is whole, `in` and `out` stay untouched, so the caller can append bytes and
  // parse again from the start.
  size_t end = in.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  RawAnswer a;
  size_t lineEnd = in.find("\r\n");
  std::string statusLine = in.substr(0, lineEnd);
  size_t sp = statusLine.find(' ');
  if (sp != std::string::npos) a.status = std::atoi(statusLine.c_str() + sp + 1);
  size_t pos = lineEnd + 2;
  // The last header's line break is the first half of the blank-line mark, so its `e` equals `end`
  // and pos moves past it, which ends the loop.
  while (pos < end) {
    size_t e = in.find("\r\n", pos);
    std::string line = in.substr(pos, e - pos);
    pos = e + 2;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    a.headers[name] = value;
  }
  size_t length = a.headers.count("content-length") ? std::stoul(a.headers["content-length"]) : 0;
  if (a.status / 100 == 1) length = 0;  // an interim answer has no body
  // With "HTTP/1.1 200 OK", "Content-Length: 5" and the body "hello", end is 34, so the answer
  // needs 34 + 4 + 5 = 43 bytes; whatever follows belongs to the next one.
  if (in.size() < end + 4 + length) return false;
  a.body = in.substr(end + 4, length);
  in.erase(0, end + 4 + length);
  out = std::move(a);
  return true;
}

}  // namespace

namespace asio = boost::asio;
using asio::ip::tcp;

struct RawConnection::Socket {
  asio::io_context io;
  tcp::socket sock{io};
};

RawConnection::RawConnection(int port) : socket_(std::make_unique<Socket>()) {
  boost::system::error_code ec;
  socket_->sock.connect(
      tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<uint16_t>(port)), ec);
  connected_ = !ec;
}

RawConnection::RawConnection(int port, std::string_view bytes) : RawConnection(port) {
  connected_ = connected_ && send(bytes);
}

RawConnection::~RawConnection() { close(); }

bool RawConnection::send(std::string_view bytes) {
  if (!socket_) return false;
  boost::system::error_code ec;
  asio::write(socket_->sock, asio::buffer(bytes.data(), bytes.size()), ec);
  return !ec;
}

void RawConnection::shutdownWrite() {
  boost::system::error_code ec;
  if (socket_) socket_->sock.shutdown(tcp::socket::shutdown_send, ec);
}

void RawConnection::close() { socket_.reset(); }

// Runs one asynchronous read under a time limit. A closed RawConnection reports kTimedOut, not
// kClosed; a read that ends without bytes before the deadline is kClosed, whatever its error.
RawConnection::Read RawConnection::readMore(std::chrono::steady_clock::time_point until) {
  auto left = until - std::chrono::steady_clock::now();
  if (!socket_ || left <= left.zero()) return Read::kTimedOut;
  char buf[65536];
  boost::system::error_code result;
  size_t got = 0;
  bool done = false;
  socket_->sock.async_read_some(asio::buffer(buf), [&](boost::system::error_code ec, size_t n) {
    result = ec;
    got = n;
    done = true;
  });
  // A context that ran out of work stays stopped, and without restart() the next run would return
  // at once.
  socket_->io.restart();
  socket_->io.run_for(left);
  bool timedOut = !done;
  if (timedOut) {
    // The read is cancelled and runs to its end; bytes it got meanwhile still count.
    boost::system::error_code ignored;
    socket_->sock.cancel(ignored);
    socket_->io.restart();
    // The handler writes to buf and the locals here by reference, so it must have run before this
    // function returns.
    socket_->io.run();
  }
  if (got > 0) {
    in_.append(buf, got);
    return Read::kData;
  }
  return timedOut ? Read::kTimedOut : Read::kClosed;
}

std::vector<RawAnswer> RawConnection::readAnswers(size_t n, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  std::vector<RawAnswer> out;
  while (out.size() < n) {
    RawAnswer a;
    // Bytes left from an earlier read may already hold pipelined answers, so the buffer is parsed
    // before the socket is read.
    if (takeAnswer(in_, a)) {
      out.push_back(std::move(a));
      continue;
    }
    if (readMore(until) != Read::kData) break;
  }
  return out;
}

std::string RawConnection::readAll(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (readMore(until) == Read::kData) {
  }
  return std::exchange(in_, {});
}

bool RawConnection::waitClosed(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  Read r;
  while ((r = readMore(until)) == Read::kData) in_.clear();
  return r == Read::kClosed;
}

}  // namespace mx::test
