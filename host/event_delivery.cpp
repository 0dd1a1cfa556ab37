#include "host/event_delivery.h"

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace mx {

EventDelivery::EventDelivery(EventDeliveryOptions opts, Logger log)
    : opts_(std::move(opts)), log_(std::move(log)) {
  tasks_.spawn([this] { run(); });
}

EventDelivery::~EventDelivery() {
  life_->cancel();
  {
    MutexLock l(mu_);
    cv_.notifyAll();
  }
  tasks_.joinAll();
}

void EventDelivery::emit(const nlohmann::json& event) {
  if (opts_.url.empty()) return;
  std::string body;
  try {
    body = dumpJSON(event);
  } catch (...) {
    return;  // an event that can't be serialised is dropped silently
  }
  {
    MutexLock l(mu_);
    if (queue_.size() < opts_.capacity) {
      queue_.push_back(std::move(body));
      cv_.notifyOne();
      return;
    }
  }
  log_.warn("Hàng đợi sự kiện đầy, bỏ bớt");
}

size_t EventDelivery::queued() const {
  MutexLock l(mu_);
  return queue_.size();
}

void EventDelivery::run() {
  while (true) {
    std::string body;
    {
      MutexLock l(mu_);
      while (queue_.empty() && !life_->done()) cv_.wait(mu_);
      if (life_->done()) return;
      body = std::move(queue_.front());
      queue_.pop_front();
    }
    deliver(body);
  }
}

void EventDelivery::deliver(const std::string& body) {
  HttpRequest req;
  req.method = "POST";
  req.url = opts_.url;
  req.timeout = opts_.attemptTimeout;
  req.connectTimeout = opts_.attemptTimeout;
  req.statusOnly = true;  // the answer's body is never read
  req.headers = {
      {"Content-Type", "application/json"}, {"X-Internal-Key", opts_.key}, {"X-Secret", opts_.key}};
  req.body = body;
  for (auto wait : opts_.retryWaits) {
    // Attempts run to their own time-out; only shutdown interrupts them.
    auto resp = http_.send(life_, req);
    // Only an answer's status ends the attempts early; any failure to get one (refused, timed
    // out, bytes that are not HTTP) is a failed attempt. A URL that can't make a request at
    // all never will: its event is dropped at once.
    if (resp.ok() && resp->status < 500) return;
    if (!resp.ok() && is(resp.error(), ErrKind::kInvalidRequest)) return;
    if (!life_->sleep(wait)) return;
  }
}

}  // namespace mx
