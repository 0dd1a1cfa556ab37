// Windows implementation of the stop request: console control events (Ctrl-C, Ctrl-Break,
// closing the console, logoff, shutdown) and, when asked, the end of standard input, which
// is how a parent program usually stops a console-less child on Windows.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "base/process.h"

namespace mx {
namespace {

// Auto-reset: set by a console event, consumed by the watcher that sees it; like a blocked
// signal, an event before any watcher exists waits for the first one.
HANDLE stopEvent() {
  static HANDLE e = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  return e;
}

BOOL WINAPI onConsoleEvent(DWORD type) {
  ::SetEvent(stopEvent());
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
    // Windows ends the process as soon as this handler returns: wait here while the service
    // shuts down (the process exits, ending this wait, or Windows' own time limit does).
    ::Sleep(INFINITE);
  }
  return TRUE;
}

// Standard input can't be waited on with a time-out and a blocking read can't be cancelled
// everywhere (Wine ignores CancelSynchronousIo on pipes), so one reader thread per process
// drains it and sets this manual-reset event at its end. The thread lives as long as the
// input does; it holds nothing but the input handle.
HANDLE stdinEndedEvent() {
  static HANDLE ended = [] {
    HANDLE e = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    if (in == nullptr || in == INVALID_HANDLE_VALUE) {
      ::SetEvent(e);  // no input at all: it has ended
      return e;
    }
    HANDLE t = ::CreateThread(
        nullptr, 64 * 1024,
        [](void* arg) -> DWORD {
          HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
          char buf[4096];
          while (true) {
            DWORD n = 0;
            // A closed pipe reads as FALSE with ERROR_BROKEN_PIPE on Windows and as TRUE with
            // nothing read under Wine; a file or console reaches its end as TRUE with 0 bytes.
            if (!::ReadFile(input, buf, sizeof buf, &n, nullptr) || n == 0) break;
          }
          ::SetEvent(static_cast<HANDLE>(arg));
          return 0;
        },
        e, 0, nullptr);
    if (t == nullptr) {
      ::SetEvent(e);
    } else {
      ::CloseHandle(t);
    }
    return e;
  }();
  return ended;
}

}  // namespace

// Windows has no per-process limit on sockets and handles to raise.
uint64_t raiseOpenFileLimit() { return 0; }

void useBinaryStdio() {
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
}

void blockStopSignals() {
  stopEvent();
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

struct StopWatcher::Impl {
  ContextPtr stop;
  HANDLE wake = nullptr;
  HANDLE thread = nullptr;
  bool watchStdin = false;

  void run() {
    HANDLE handles[3] = {wake, stopEvent(), nullptr};
    DWORD n = 2;
    if (watchStdin) handles[n++] = stdinEndedEvent();
    DWORD r = ::WaitForMultipleObjects(n, handles, FALSE, INFINITE);
    if (r != WAIT_OBJECT_0 && r != WAIT_FAILED) stop->cancel();
  }
};

StopWatcher::StopWatcher(ContextPtr stop, bool watchStdin) : impl_(std::make_unique<Impl>()) {
  impl_->stop = std::move(stop);
  impl_->watchStdin = watchStdin;
  impl_->wake = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  impl_->thread = ::CreateThread(
      nullptr, 64 * 1024,
      [](void* arg) -> DWORD {
        static_cast<Impl*>(arg)->run();
        return 0;
      },
      impl_.get(), 0, nullptr);
}

StopWatcher::~StopWatcher() {
  ::SetEvent(impl_->wake);
  if (impl_->thread != nullptr) {
    ::WaitForSingleObject(impl_->thread, INFINITE);
    ::CloseHandle(impl_->thread);
  }
  ::CloseHandle(impl_->wake);
}

void waitForStop(bool watchStdin) {
  auto stop = Context::background();
  StopWatcher watcher(stop, watchStdin);
  stop->wait();
}

}  // namespace mx
