/*
 * Runs a child on POSIX with fork and execve, joined to this process by two pipes: one feeds its
 * standard input, the other is drained by a reader thread into appendStderr. The exit status is
 * collected once, by wait, and kept in Impl; the signalling methods look at it first, so they do
 * nothing after the child has been reaped. The destructor relies on the same path to end a child
 * still running.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "base/child_process.h"

namespace mx {

struct ChildProcess::Impl {
  pid_t pid = -1;
  int stdinFd = -1;
  std::optional<int> status;
  std::thread reader;
};

ChildProcess::ChildProcess(const std::filesystem::path& bin, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env)
    : impl_(std::make_unique<Impl>()) {
  int in[2], err[2];
  // Close-on-exec keeps these pipe ends out of other programs this process starts, which would
  // otherwise hold them open and delay end of file. The dup2 copies made in the child don't carry
  // the flag, so they survive execve.
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    throw std::runtime_error("pipe failed");
  }
  // The argument and environment arrays are built before fork, since the child of a threaded
  // process may not safely allocate memory before execve.
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  if (!env.count("PATH")) envStrings.push_back("PATH=/usr/bin:/bin");
  // The sanitizers' settings of the test run reach the programs it starts.
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(keep); v && !env.count(keep)) {
      envStrings.push_back(std::string(keep) + "=" + v);
    }
  }
  const std::string program = bin.string();
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // Pointers are taken only once envStrings is complete: a later push_back could move the strings
  // and leave them dangling.
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  impl_->pid = ::fork();
  if (impl_->pid < 0) {
    for (int fd : {in[0], in[1], err[0], err[1]}) ::close(fd);
    throw std::runtime_error("fork failed");
  }
  if (impl_->pid == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    // Signals blocked in the parent must not stay blocked in the child.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(err[1]);
  impl_->stdinFd = in[1];
  const int errFd = err[0];
  impl_->reader = std::thread([this, errFd] {
    char buf[4096];
    while (true) {
      ssize_t n = ::read(errFd, buf, sizeof buf);
      if (n <= 0) break;
      appendStderr(buf, static_cast<size_t>(n));
    }
    ::close(errFd);
  });
}

ChildProcess::~ChildProcess() {
  if (!impl_->status) {
    kill();
    wait(std::chrono::seconds(10));
  }
  closeStdin();
  if (impl_->reader.joinable()) impl_->reader.join();
}

int ChildProcess::pid() const { return impl_->pid; }

void ChildProcess::requestStop() {
  // Once waitpid has reaped the child, the system may give its pid to another process, so no
  // signal goes out after status is set.
  if (!impl_->status) ::kill(impl_->pid, SIGTERM);
}

bool ChildProcess::interrupt() { return !impl_->status && ::kill(impl_->pid, SIGINT) == 0; }

void ChildProcess::kill() {
  if (!impl_->status) ::kill(impl_->pid, SIGKILL);
}

void ChildProcess::closeStdin() {
  if (impl_->stdinFd >= 0) {
    ::close(impl_->stdinFd);
    // Marks it closed, so that a second call can't close an unrelated descriptor that reuses the
    // number.
    impl_->stdinFd = -1;
  }
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  Impl& d = *impl_;
  // No system call waits for one child with a time limit, so this polls.
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!d.status) {
    int st = 0;
    if (::waitpid(d.pid, &st, WNOHANG) == d.pid) {
      // A child ended by SIGKILL (9) gives 128 + 9 = 137, which is kKilledExitCode.
      d.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Whatever the child wrote before it ended is read once its end of the pipe is closed.
  if (d.reader.joinable()) d.reader.join();
  return d.status;
}

std::filesystem::path currentExecutable() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec);
}

}  // namespace mx
