// An asynchronous HTTP/1.1 server for loopback APIs: connections cost no thread while idle or
// while a client trickles bytes, the parser enforces the size limits before any handler runs,
// keep-alive and pipelining follow HTTP/1.1 (answers in request order), and a handler answers
// once from any thread or streams its answer in chunks. The network library stays inside
// http_server.cpp; this header is all its users see.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace mx::http {

// Header fields in arrival order; lookups ignore letter case.
class Headers {
 public:
  void add(std::string name, std::string value);
  // The first value of the field, or "".
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& all() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;                             // as sent: "GET", "POST", "TRACE", ...
  std::string target;                             // as sent, with the query
  std::string path;                               // the target before '?', percent-decoded
  std::multimap<std::string, std::string> query;  // percent-decoded, '+' read as a blank
  Headers headers;
  std::string body;      // the first ServerOptions::bodyKept bytes
  bool bodyCut = false;  // the body was longer than that; the rest was read and dropped
  // Cancelled when the client drops the connection or the server gives up on the request.
  ContextPtr ctx;

  // The first value of a query parameter, or "".
  std::string_view queryParam(std::string_view name) const;
};

// Fills req.path and req.query from a request target.
void parseTarget(std::string_view target, Request& req);

// One request and its answer, handed to the handler. Answer it once, from any thread: inline
// in the handler (the cheapest way, on the I/O thread) or later from a task holding the
// pointer. An exchange dropped without an answer answers 500. A streamed answer sends its
// status and content type first, then chunks written from a task.
class Exchange {
 public:
  virtual ~Exchange() = default;

  virtual Request& request() = 0;
  // Adds a header field to the answer (Location, Cache-Control, ...). Call it before answer()
  // or startStream(), from the thread that answers. The fields that frame the answer
  // (Content-Length, Transfer-Encoding, Connection) and Content-Type are the server's own, and
  // a name or value holding CR, LF or NUL would break the header: those are ignored.
  virtual void setHeader(std::string name, std::string value) = 0;
  // The first answer wins; later calls, and calls after a stream began, are ignored.
  virtual void answer(int status, std::string_view contentType, std::string body) = 0;

  // Closes the connection, as a failing network would, before the answer or in the middle of
  // a streamed one. Ignored once answered or finished.
  virtual void drop() = 0;

  // Begins a streamed answer (chunked). False when the exchange was already answered.
  virtual bool startStream(int status, std::string_view contentType) = 0;
  // Sends one chunk and waits until it is written. False once the client is gone, the
  // request's context ended, or no stream was started.
  virtual bool write(std::string chunk) = 0;
  // Ends the stream; dropping the exchange does the same.
  virtual void finish() = 0;
};

using Handler = std::function<void(std::shared_ptr<Exchange>)>;

struct ServerOptions {
  size_t headerLimit = 64u << 10;  // request line and header fields together; more: 431
  size_t bodyLimit = 64u << 20;    // larger bodies: 413, the handler never sees them
  size_t bodyKept = 64u << 20;     // bytes of a body kept for the handler (see Request::bodyCut)
  std::chrono::milliseconds headerTimeout{10'000};    // for the whole header block
  std::chrono::milliseconds bodyTimeout{60'000};      // for the whole body
  std::chrono::milliseconds idleTimeout{60'000};      // keep-alive wait for the next request
  std::chrono::milliseconds writeTimeout{3'600'000};  // per answer or chunk
  int backlog = 4096;                                 // the kernel caps it at its somaxconn
  int ioThreads = 2;
};

class Server {
 public:
  Server(ServerOptions opts, Handler handler);
  // Shuts down at once if still serving, waits until every exchange has been released (their
  // holders must let go), then joins the I/O threads.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on address:port (port 0: a free one). Fails when another listener holds
  // the port; the error says why.
  Outcome listen(const std::string& address, uint16_t port);
  // The bound port.
  int port() const;
  // Starts the I/O threads.
  void start();
  // Stops accepting and closes idle connections at once (streamed answers are cancelled:
  // they have no natural end), then waits up to `grace` for the requests in flight. Requests
  // still running then have their contexts cancelled and every connection is closed. True
  // when all had finished in time.
  bool shutdown(std::chrono::milliseconds grace);

  // Exchanges handed out and not yet released.
  size_t inFlight() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace mx::http
