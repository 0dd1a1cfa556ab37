/*
 * Runs an HTTP server on a loopback port in a thread of its own and keeps every post to /events
 * with its arrival time. The handler and the test's threads share the events, status and body
 * under mu_, so a changed answer applies from the next post handled. Each stored event signals
 * cv_, which waitFor waits on.
 */
#include "tests/support/event_sink.h"

#include <httplib.h>

#include "base/wait.h"
#include "tests/support/eventually.h"

namespace mx::test {

EventSink::EventSink(int status) : server_(std::make_unique<httplib::Server>()), status_(status) {
  server_->Post("/events", [this](const httplib::Request& req, httplib::Response& res) {
    ReceivedEvent ev{req.body, {}, std::chrono::steady_clock::now()};
    // A header that was not sent gets no entry, so tests can tell missing from empty.
    for (const char* h : {"X-Internal-Key", "X-Secret", "Content-Type"}) {
      if (req.has_header(h)) ev.headers[h] = req.get_header_value(h);
    }
    MutexLock l(mu_);
    events_.push_back(std::move(ev));
    res.status = status_;
    if (!body_.empty()) res.set_content(body_, "text/plain");
    cv_.notifyAll();
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Waits until the server runs, since a stop() before that may have no effect and leave the
  // destructor's join hanging.
  eventually([&] { return server_->is_running(); });
}

EventSink::~EventSink() {
  server_->stop();
  thread_.join();
}

void EventSink::setStatus(int status) {
  MutexLock l(mu_);
  status_ = status;
}

void EventSink::setBody(std::string body) {
  MutexLock l(mu_);
  body_ = std::move(body);
}

std::vector<ReceivedEvent> EventSink::events() const {
  MutexLock l(mu_);
  return events_;
}

bool EventSink::waitFor(size_t n, std::chrono::milliseconds timeout) const {
  // No context: nothing outlives the wait, so the sink needs no owner to share.
  return mx::waitFor(nullptr, mu_, cv_, nullptr, timeout,
                     [&]() NO_THREAD_SAFETY_ANALYSIS { return events_.size() >= n; });
}

}  // namespace mx::test
