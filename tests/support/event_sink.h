// A local HTTP endpoint that records posted events, for delivery and end-to-end tests.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace httplib {
class Server;
}

namespace mx::test {

struct ReceivedEvent {
  std::string body;
  std::map<std::string, std::string> headers;  // the headers the sink cares about
  std::chrono::steady_clock::time_point at;
};

class EventSink {
 public:
  // Answers every post with `status`.
  explicit EventSink(int status = 200);
  ~EventSink();

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/events"; }
  void setStatus(int status);
  // Every answer carries this body from now on.
  void setBody(std::string body);
  std::vector<ReceivedEvent> events() const EXCLUDES(mu_);
  // Waits until at least n events arrived; false on time-out.
  bool waitFor(size_t n, std::chrono::milliseconds timeout) const EXCLUDES(mu_);

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable Mutex mu_;
  mutable CondVar cv_;
  int status_ GUARDED_BY(mu_);
  std::string body_ GUARDED_BY(mu_);
  std::vector<ReceivedEvent> events_ GUARDED_BY(mu_);
};

}  // namespace mx::test
