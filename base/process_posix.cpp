/*
 * Turns SIGINT, SIGTERM and, on request, the end of standard input into the cancelling of one
 * context. The signals are blocked, so they stay pending until a watcher thread reads them from a
 * descriptor. That thread sleeps in poll until a signal, input or a byte on the wake pipe arrives;
 * the destructor writes that byte and then joins it.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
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

// Reads what poll() found readable; true once standard input has ended (or failed).
bool stdinEnded() {
  char buf[4096];
  ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
  if (n > 0) return false;
  // An interrupted read, or a non-blocking input with nothing to give yet, doesn't count as the
  // end.
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return false;
  return true;
}

}  // namespace

uint64_t raiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(lim.rlim_cur);
}

void useBinaryStdio() {}

void blockStopSignals() {
  sigset_t set = stopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

struct StopWatcher::Impl {
  ContextPtr stop;
  bool watchStdin = false;
  int signalFd = -1;
  int wakeRead = -1, wakeWrite = -1;  // a byte on this pipe ends the watch
  std::thread thread;

  // Polls the signal descriptor, standard input and the wake pipe until one of them asks to
  // stop; cancels `stop` for a signal or the end of input.
  void run() {
    while (true) {
      pollfd fds[3] = {{wakeRead, POLLIN, 0}, {signalFd, POLLIN, 0}, {-1, POLLIN, 0}};
      // poll skips a negative descriptor, so this slot stays silent unless input is watched.
      if (watchStdin) fds[2].fd = STDIN_FILENO;
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked first, so a wake-up from the destructor ends the watch without cancelling, even if
      // a signal came with it.
      if (fds[0].revents) return;
      if (fds[1].revents & POLLIN) {
        signalfd_siginfo info;
        if (::read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) break;
      }
      // Any event counts, not just POLLIN: a pipe whose writer has closed may report only POLLHUP.
      if (fds[2].revents && stdinEnded()) break;
    }
    stop->cancel();
  }
};

StopWatcher::StopWatcher(ContextPtr stop, bool watchStdin) : impl_(std::make_unique<Impl>()) {
  impl_->stop = std::move(stop);
  impl_->watchStdin = watchStdin;
  sigset_t set = stopSet();
  impl_->signalFd = ::signalfd(-1, &set, SFD_CLOEXEC);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) == 0) {
    impl_->wakeRead = fds[0];
    impl_->wakeWrite = fds[1];
  }
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

StopWatcher::~StopWatcher() {
  if (impl_->wakeWrite >= 0) {
    char b = 1;
    while (::write(impl_->wakeWrite, &b, 1) < 0 && errno == EINTR) {
    }
  }
  // The thread polls these descriptors until it ends, so they are closed only after the join.
  impl_->thread.join();
  for (int fd : {impl_->signalFd, impl_->wakeRead, impl_->wakeWrite}) {
    if (fd >= 0) ::close(fd);
  }
}

void waitForStop(bool watchStdin) {
  auto stop = Context::background();
  StopWatcher watcher(stop, watchStdin);
  stop->wait();
}

}  // namespace mx
