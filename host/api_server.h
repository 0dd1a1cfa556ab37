// The API's HTTP frame on the loopback listener: the key check first for every method, the
// POST body read through its limits, quick routes answered on the I/O thread and every other
// route run as a task of its own, and a graceful stop under a deadline.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"
#include "base/http_server.h"
#include "base/log.h"
#include "base/tasks.h"
#include "host/api.h"

namespace mx {

class ApiServer {
 public:
  ApiServer(Api& api, std::string key, Logger log);
  ~ApiServer();

  // Binds 127.0.0.1:port; the error text says why it failed.
  Outcome bind(const std::string& port);
  // Serves on the server's own I/O threads.
  void start();
  // Stops accepting and gives requests in flight until the deadline. False when some were
  // still running then: they are cancelled, and the caller should not wait for them.
  bool shutdown(std::chrono::milliseconds deadline);

  int port() const { return server_.port(); }

 private:
  void serve(const std::shared_ptr<http::Exchange>& ex);
  ApiAnswer run(http::Request& req, const Route* route);
  // Takes the answer by value: a pre-written body (a media answer: megabytes) is moved, not copied.
  void answer(http::Exchange& ex, ApiAnswer a);

  Api& api_;
  const std::string key_;
  const Logger log_;
  // Request tasks. Declared before the server, which is destroyed first: it waits for the
  // exchanges these tasks hold, and its I/O threads, which start tasks, end before this joins.
  WorkerPool tasks_;
  http::Server server_;
};

}  // namespace mx
