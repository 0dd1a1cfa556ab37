#include "tests/support/raw_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <utility>

namespace mx::test {

namespace {

// Parses one answer at the front of `in`; erases it and returns true when complete.
bool takeAnswer(std::string& in, RawAnswer& out) {
  size_t end = in.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  RawAnswer a;
  size_t lineEnd = in.find("\r\n");
  std::string statusLine = in.substr(0, lineEnd);
  size_t sp = statusLine.find(' ');
  if (sp != std::string::npos) a.status = std::atoi(statusLine.c_str() + sp + 1);
  size_t pos = lineEnd + 2;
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
  if (in.size() < end + 4 + length) return false;
  a.body = in.substr(end + 4, length);
  in.erase(0, end + 4 + length);
  out = std::move(a);
  return true;
}

}  // namespace

RawConnection::RawConnection(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

RawConnection::RawConnection(int port, std::string_view bytes) : RawConnection(port) {
  connected_ = connected_ && send(bytes);
}

RawConnection::~RawConnection() { close(); }

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void RawConnection::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

void RawConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

RawConnection::Read RawConnection::readMore(std::chrono::steady_clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      until - std::chrono::steady_clock::now());
  if (fd_ < 0 || left.count() <= 0) return Read::kTimedOut;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return Read::kTimedOut;
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return Read::kClosed;
  in_.append(buf, static_cast<size_t>(n));
  return Read::kData;
}

std::vector<RawAnswer> RawConnection::readAnswers(size_t n, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  std::vector<RawAnswer> out;
  while (out.size() < n) {
    RawAnswer a;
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
