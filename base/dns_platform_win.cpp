// Windows: the resolver facts, and the wait on c-ares' sockets through WSAPoll. Winsock can't
// wait on an event and sockets together here, so the wait is cut into short slices that look at
// the wake flag.
#include <winsock2.h>
// After winsock2.h:
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <vector>

#include "base/dns.h"
#include "base/dns_wait.h"

namespace mx {

bool resolvConfExists() { return false; }

bool windowsDirExists() {
  std::error_code ec;
  wchar_t dir[MAX_PATH + 1];
  UINT n = ::GetWindowsDirectoryW(dir, MAX_PATH + 1);
  if (n > 0 && n <= MAX_PATH && std::filesystem::is_directory(std::filesystem::path(dir), ec)) {
    return true;
  }
  return std::filesystem::is_directory(L"C:\\Windows", ec);
}

struct DnsWake::State {
  mutable std::atomic<bool> woken{false};
};

DnsWake::DnsWake() : state_(std::make_unique<State>()) {}
DnsWake::~DnsWake() = default;
void DnsWake::wake() const { state_->woken = true; }

void waitForSockets(std::span<DnsSocket> sockets, int timeoutMs, const DnsWake& wake) {
  constexpr int kSliceMs = 50;
  const int ms = timeoutMs < 0 ? kSliceMs : std::min(timeoutMs, kSliceMs);
  if (wake.state().woken) return;
  if (sockets.empty()) {
    ::Sleep(static_cast<DWORD>(ms));
    return;
  }
  std::vector<WSAPOLLFD> fds;
  for (const DnsSocket& s : sockets) {
    auto events =
        static_cast<SHORT>((s.wantRead ? POLLRDNORM : 0) | (s.wantWrite ? POLLWRNORM : 0));
    fds.push_back(WSAPOLLFD{s.fd, events, 0});
  }
  if (::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), ms) <= 0) return;
  for (size_t i = 0; i < sockets.size(); ++i) {
    sockets[i].readable = fds[i].revents & (POLLRDNORM | POLLERR | POLLHUP);
    sockets[i].writable = fds[i].revents & POLLWRNORM;
  }
}

}  // namespace mx
