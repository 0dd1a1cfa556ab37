// A raw loopback TCP connection for tests that speak HTTP byte by byte: partial or oversized
// requests, pipelining, connections left idle or closed half-way.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mx::test {

// One answer as read off the wire (Content-Length framing only).
struct RawAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

class RawConnection {
 public:
  explicit RawConnection(int port);
  // Connects and sends `bytes` at once.
  RawConnection(int port, std::string_view bytes);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return socket_ && connected_; }
  bool send(std::string_view bytes);
  // Stops sending (the server sees the end of the stream) but keeps reading.
  void shutdownWrite();
  void close();

  // Reads until `n` whole answers arrived (interim "100 Continue" ones count), the server
  // closed the connection, or `timeout` passed; returns the complete answers read.
  std::vector<RawAnswer> readAnswers(size_t n, std::chrono::milliseconds timeout);
  // Everything the server sends until it closes the connection or `timeout` passes.
  std::string readAll(std::chrono::milliseconds timeout);
  // True when the server closed the connection within `timeout` (what arrives is discarded).
  bool waitClosed(std::chrono::milliseconds timeout);

 private:
  enum class Read { kData, kClosed, kTimedOut };
  // Appends what arrives within `until` to in_.
  Read readMore(std::chrono::steady_clock::time_point until);

  struct Socket;  // the Asio socket and the context that runs its reads
  std::unique_ptr<Socket> socket_;
  bool connected_ = false;
  std::string in_;
};

}  // namespace mx::test
