#include <signal.h>
#include <unistd.h>

#include <thread>

#include "base/process.h"

namespace mx {
namespace {
sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void blockStopSignals() {
  sigset_t set = stopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void waitForStop(bool watchStdin) {
  if (watchStdin) {
    // Touches nothing but the process: it may outlive main safely.
    std::thread([] {
      char buf[4096];
      while (true) {
        ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        break;
      }
      ::kill(::getpid(), SIGTERM);
    }).detach();
  }
  sigset_t set = stopSet();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
}

}  // namespace mx
