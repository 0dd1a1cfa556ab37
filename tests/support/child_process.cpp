/*
 * Runs a program by fork and execve with pipes on its stdin and stderr, while stdout stays the
 * test runner's. A reader thread drains stderr into a buffer under mu_, so the child cannot block
 * on a full pipe while the test does something else. wait reaps the child and joins the reader,
 * after which the text is complete; the destructor does the same after a kill.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "tests/support/eventually.h"

namespace mx::test {

ChildProcess::ChildProcess(const std::string& bin, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env) {
  int in[2], err[2];
  // With close-on-exec the child keeps only the copies dup2 makes. If it inherited the write end
  // of its own stdin, closeStdin would never give it an end of file.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // All strings and pointer arrays are made before the fork: another thread may hold the
  // allocator's lock at that moment, so the child must not allocate before execve.
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  if (!env.count("PATH")) envStrings.push_back("PATH=/usr/bin:/bin");
  // Sanitizer settings of the test run reach the child too, unless env sets them itself.
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(keep); v && !env.count(keep)) {
      envStrings.push_back(std::string(keep) + "=" + v);
    }
  }
  std::vector<char*> argv{const_cast<char*>(bin.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    // Signals blocked in the test runner must not stay blocked in the child.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(bin.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(err[1]);
  stdinFd_ = in[1];
  int errFd = err[0];
  reader_ = std::thread([this, errFd] {
    char buf[4096];
    while (true) {
      // Read without the lock, so stderrText does not wait for a silent child to write.
      ssize_t n = ::read(errFd, buf, sizeof buf);
      if (n <= 0) break;
      MutexLock l(mu_);
      stderr_.append(buf, static_cast<size_t>(n));
    }
    ::close(errFd);
  });
}

ChildProcess::~ChildProcess() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(10));
  }
  closeStdin();
  if (reader_.joinable()) reader_.join();
}

void ChildProcess::signal(int sig) { ::kill(pid_, sig); }

void ChildProcess::closeStdin() {
  if (stdinFd_ >= 0) {
    ::close(stdinFd_);
    // Marks it closed, so a second call, such as the destructor's, cannot close a reused
    // descriptor number.
    stdinFd_ = -1;
  }
}

// The status is kept because a child can be reaped only once; later calls return it at once. A
// failed execve shows up as 127. A zero time-out still checks once, as eventually calls its
// function before looking at the clock.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  eventually(
      [&] {
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
        // A child ended by SIGKILL (9) gives 128 + 9 = 137.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return true;
      },
      timeout);
  // Whatever the child wrote before it ended is read once its end of the pipe is closed.
  if (status_ && reader_.joinable()) reader_.join();
  return status_;
}

std::string ChildProcess::stderrText() const {
  MutexLock l(mu_);
  return stderr_;
}

bool ChildProcess::waitForStderr(const std::string& text, std::chrono::milliseconds timeout) const {
  return eventually([&] { return stderrText().find(text) != std::string::npos; }, timeout);
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so sin_port is 0 and the kernel picks a free port at bind; getsockname then reads
  // which one.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

}  // namespace mx::test
