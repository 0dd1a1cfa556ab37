// A child process for process-level tests: environment, a stdin pipe, captured stderr.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace mx::test {

class ChildProcess {
 public:
  // Starts `bin args...` with exactly `env` as its environment (plus PATH).
  ChildProcess(const std::string& bin, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env);
  // Kills (SIGKILL) a child still running.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig);
  void closeStdin();
  // The exit status (or 128 + signal), or nothing when still running after the time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  std::string stderrText() const EXCLUDES(mu_);
  // Waits until stderr contains text.
  bool waitForStderr(const std::string& text, std::chrono::milliseconds timeout) const;

 private:
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  mutable Mutex mu_;
  std::string stderr_ GUARDED_BY(mu_);
};

// A loopback TCP port that was free a moment ago.
int freePort();

}  // namespace mx::test
