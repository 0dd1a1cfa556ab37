/*
 * Keeps a URL under load with wrk in a child process and turns the report it prints into numbers.
 * The constructor starts the child, and stop() interrupts it, waits for it to end and passes its
 * captured standard error to parseWrkOutput. The parser goes line by line and keeps no state
 * outside the summary it returns, so it works on any saved report too.
 */
#include "bench/process/wrk_load.h"

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <vector>

#include "tests/support/harness.h"

namespace mx::bench {

std::string findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty entry, which a shell would read as the current directory, is passed over.
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

namespace {

// "1.25ms", "870.00us", "1.02s" in milliseconds.
double durationMs(const std::string& v) {
  double n = std::strtod(v.c_str(), nullptr);
  // The two-letter units come before the bare "s", which both end in: "870.00us" gives 0.87 here
  // but would give 870000 as seconds.
  if (v.ends_with("us")) return n / 1000;
  if (v.ends_with("ms")) return n;
  if (v.ends_with("m")) return n * 60'000;
  if (v.ends_with("s")) return n * 1000;
  return n;
}

}  // namespace

WrkSummary parseWrkOutput(const std::string& text) {
  WrkSummary s;
  s.output = text;
  std::istringstream lines(text);
  std::string line;
  bool sawRate = false;
  while (std::getline(lines, line)) {
    // Without this the comma after a count would be read as the next word, and the socket error
    // pairs below would stop matching after the first.
    for (char& c : line) c = c == ',' ? ' ' : c;
    std::istringstream f(line);
    std::string first, second;
    f >> first >> second;
    if (first == "50%") s.p50Ms = durationMs(second);
    if (first == "99%") s.p99Ms = durationMs(second);
    if (first == "Requests/sec:") {
      s.requestsPerSec = std::strtod(second.c_str(), nullptr);
      sawRate = true;
    }
    if (second == "requests") s.requests = std::strtol(first.c_str(), nullptr, 10);
    if (first == "Non-2xx") {  // "Non-2xx or 3xx responses: N"
      std::string word;
      while (f >> word) {
        if (word == "responses:" && f >> word) s.errors += std::strtol(word.c_str(), nullptr, 10);
      }
    }
    // For "connect 0, read 3, write 0, timeout 2" the loop adds 5.
    if (first == "Socket" && second == "errors:") {  // "connect 0  read 0  write 0  timeout 0"
      std::string word;
      long n = 0;
      while (f >> word >> n) s.errors += n;
    }
  }
  s.ok = sawRate;
  return s;
}

// The argument after the script becomes $0 and the rest $@, so the shell never parses the url or
// the key as script text. With exec, wrk takes over the shell's process, and the interrupt from
// stop() reaches wrk itself.
WrkLoad::WrkLoad(const std::string& wrk, const std::string& url, const std::string& key,
                 int threads, int connections, std::chrono::seconds max) {
  // The harness keeps a child's standard error only: the shell sends wrk's report there.
  std::vector<std::string> args{"-c",
                                "exec \"$0\" \"$@\" >&2",
                                wrk,
                                "--latency",
                                "-t" + std::to_string(threads),
                                "-c" + std::to_string(connections),
                                "-d" + std::to_string(max.count()) + "s",
                                "-H",
                                "X-Internal-Key: " + key,
                                url};
  proc_ = std::make_unique<ChildProcess>("/bin/sh", args, std::map<std::string, std::string>{});
}

WrkLoad::~WrkLoad() { test::stopProcess(*proc_, std::chrono::seconds(2)); }

bool WrkLoad::running() { return test::running(*proc_); }

WrkSummary WrkLoad::stop() {
  if (running()) proc_->interrupt();
  auto code = proc_->wait(std::chrono::seconds(10));
  if (!code) test::stopProcess(*proc_, std::chrono::seconds(1));
  WrkSummary s = parseWrkOutput(proc_->stderrText());
  // An empty code compares unequal to 0, so a run that had to be stopped by force is not ok even
  // when its rate was parsed.
  s.ok = s.ok && code == 0;
  return s;
}

}  // namespace mx::bench
