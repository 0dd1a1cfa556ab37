// The loopback HTTP server in front of the API, tuned for one host holding many keep-alive
// connections, with a graceful stop under a deadline.
#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace httplib {
class Server;
}

namespace mx {

class Api;

class HttpServer {
 public:
  HttpServer(Api& api, std::string key, Logger log);
  ~HttpServer();

  // Binds 127.0.0.1:port; the error text says why it failed.
  Outcome bind(const std::string& port);
  // Serves on a task of its own.
  void start();
  // Stops accepting and gives requests in flight until the deadline. False when some were
  // still running then: they are cancelled, and the caller should not wait for them.
  bool shutdown(std::chrono::milliseconds deadline);

  int port() const { return port_; }

 private:
  void install();

  Api& api_;
  const std::string key_;
  const Logger log_;
  const ContextPtr life_ = Context::background();
  std::unique_ptr<httplib::Server> srv_;
  std::thread thread_;
  std::future<void> joined_;
  std::atomic<bool> ended_{false};
  int port_ = 0;
};

}  // namespace mx
