// The part of a c-ares lookup that differs between systems: waiting on the channel's sockets.
#pragma once

#include <ares.h>

#include <memory>
#include <span>

namespace mx {

// Ends a waitForSockets early, from any thread.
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

// One of the channel's sockets: what c-ares waits for on it, and what the wait found ready.
struct DnsSocket {
  ares_socket_t fd = ARES_SOCKET_BAD;
  bool wantRead = false;
  bool wantWrite = false;
  bool readable = false;  // also set on an error or a hang-up, which a read reports
  bool writable = false;
};

// Platform layer: waits until one of the sockets is ready, timeoutMs passed (-1: no limit) or
// wake was called, and marks the ready sockets. It may return early with nothing ready.
void waitForSockets(std::span<DnsSocket> sockets, int timeoutMs, const DnsWake& wake);

}  // namespace mx
