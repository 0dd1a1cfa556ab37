// The event queue and its single delivery task: events are serialised by the producer,
// queued without waiting (500 at most) and posted in order with a few retries.
#pragma once

#include <chrono>
#include <deque>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/http_client.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/tasks.h"

namespace mx {

struct EventDeliveryOptions {
  std::string url;  // empty: events are not sent at all
  std::string key;  // sent as X-Internal-Key and X-Secret
  size_t capacity = 500;
  std::chrono::milliseconds attemptTimeout{10'000};
  // Wait after the 1st, 2nd and 3rd failed attempt; the event is dropped after the last.
  std::vector<std::chrono::milliseconds> retryWaits{
      std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(3)};
  Clock* clock = nullptr;  // the retry waits' clock; null: the real one
};

class EventDelivery {
 public:
  EventDelivery(EventDeliveryOptions opts, Logger log);
  // Stops the delivery task; queued events are not delivered.
  ~EventDelivery();
  EventDelivery(const EventDelivery&) = delete;
  EventDelivery& operator=(const EventDelivery&) = delete;

  // Never blocks on the endpoint: serialises, then queues or drops with a warning when full.
  void emit(const nlohmann::json& event) EXCLUDES(mu_);
  size_t queued() const EXCLUDES(mu_);

 private:
  void run();
  void deliver(const std::string& body);

  const EventDeliveryOptions opts_;
  const Logger log_;
  const ContextPtr life_ = Context::background(opts_.clock ? *opts_.clock : Clock::real());
  HttpClient http_;

  mutable Mutex mu_;
  CondVar cv_;
  std::deque<std::string> queue_ GUARDED_BY(mu_);
  TaskGroup tasks_;  // the delivery task; last, so it ends before the rest goes
};

}  // namespace mx
