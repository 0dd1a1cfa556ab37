// A child process started by this one (tests and benchmarks run the built programs with it):
// an exact environment, a standard input pipe, and standard error captured as it arrives.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"

namespace mx {

// The path of the program this process runs, to start another copy of it.
std::filesystem::path currentExecutable();

class ChildProcess {
 public:
  // The exit code kill() leaves on both systems (128 + SIGKILL, as a POSIX shell reports it).
  static constexpr int kKilledExitCode = 137;

  // Starts `bin args...` with exactly `env` as its environment, plus what the system needs to
  // run a program (PATH when env has none; on Windows also SystemRoot). Standard output is
  // shared with this process. Throws std::runtime_error when the program can't be started.
  ChildProcess(const std::filesystem::path& bin, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env);
  // Kills a child still running and waits for it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const;
  // Asks the child to stop the way each system allows: SIGTERM on POSIX; on Windows, where a
  // parent can't send a console event to a child without a console, the end of its standard
  // input (a service started with EXIT_ON_STDIN_EOF=1 stops on it).
  void requestStop();
  // The interrupt (SIGINT). Returns false where it can't be delivered: on Windows, always.
  bool interrupt();
  // Ends the child at once.
  void kill();
  void closeStdin();
  // The exit code (on POSIX 128 + the signal when one ended it), or nothing when the child is
  // still running after `timeout`. Once it has ended, everything it wrote to stderr is in.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  std::string stderrText() const EXCLUDES(mu_);
  // Waits until standard error contains text; false when `timeout` passed first.
  bool waitForStderr(const std::string& text, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;  // each system's handles and its standard error reader
  // The reader thread's way in (child_process.cpp, shared by both systems).
  void appendStderr(const char* data, size_t size) EXCLUDES(mu_);

  mutable Mutex mu_;
  std::string stderr_ GUARDED_BY(mu_);
  std::unique_ptr<Impl> impl_;  // last: its reader thread ends before stderr_ goes
};

}  // namespace mx
