// The part of a c-ares lookup that differs between systems: waiting on the channel's sockets.
#pragma once

#include <ares.h>

#include <memory>

namespace mx {

// Ends a waitAndProcess early, from any thread.
class DnsWake {
 public:
  DnsWake();
  ~DnsWake();
  DnsWake(const DnsWake&) = delete;
  DnsWake& operator=(const DnsWake&) = delete;
  void wake() const;

  struct State;
  const State& state() const { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// Waits until one of the channel's sockets is ready, c-ares' next time-out comes or wake is
// called; then c-ares handles what is ready and what timed out. False when nothing is in
// flight any more.
bool waitAndProcess(ares_channel ch, const DnsWake& wake);

}  // namespace mx
