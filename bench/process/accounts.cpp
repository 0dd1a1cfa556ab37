/*
 * Helpers for benchmarks that run the bridge and the sandbox as separate processes. Accounts are
 * logged in over the bridge's HTTP routes and then polled through /status until they reach a
 * state. Memory, threads and open files are read from Linux's /proc, and both processes are
 * stopped at the end with their exit codes checked.
 */
#include "bench/process/accounts.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace mx::bench {

// Joins the pairs as a Cookie header does: a=1 and b=2 become "a=1; b=2". Values are not escaped.
std::string cookieHeader(const test::SandboxProcess::Account& a) {
  std::string out;
  for (const auto& [k, v] : a.cookies) {
    if (!out.empty()) out += "; ";
    out += k + "=" + v;
  }
  return out;
}

// acc goes into the query as it stands, so it must need no URL escaping.
int login(const test::BridgeProcess& bridge, const std::string& acc,
          const test::SandboxProcess::Account& a) {
  nlohmann::json body = {{"cookies", cookieHeader(a)}};
  return bridge.call("POST", "/login?acc=" + acc, body.dump()).status;
}

bool loginConnected(const test::BridgeProcess& bridge, const std::string& acc,
                    const test::SandboxProcess::Account& a) {
  if (int st = login(bridge, acc, a); st != 200) {
    std::fprintf(stderr, "login answered %d\n", st);
    return false;
  }
  // A 200 from /login is not taken as proof of a connection, so the state is polled for up to 20
  // seconds.
  if (!waitForState(bridge, {acc}, "connected", std::chrono::seconds(20))) {
    std::fprintf(stderr, "the account did not connect\n");
    return false;
  }
  return true;
}

std::string stateOf(const test::BridgeProcess& bridge, const std::string& acc) {
  auto j = bridge.call("GET", "/status?acc=" + acc).json();
  // An answer without a text state gives an empty string, which waitForState treats as not there
  // yet and asks again.
  if (!j.is_object() || !j.contains("state") || !j["state"].is_string()) return {};
  return j["state"].get<std::string>();
}

bool waitForState(const test::BridgeProcess& bridge, const std::vector<std::string>& accs,
                  const std::string& state, std::chrono::milliseconds timeout) {
  size_t next = 0;  // accounts before `next` have shown the state already
  // An account that has shown the state is not asked again. True therefore means that each showed
  // it at some moment, not that all are in it now. An empty list succeeds at once.
  return test::eventually(
      [&] {
        while (next < accs.size() && stateOf(bridge, accs[next]) == state) ++next;
        return next == accs.size();
      },
      timeout);
}

// If the process is gone, neither /proc path opens: fds is 0, and the other counters keep their
// defaults.
ProcessCounters countersOf(int pid) {
  ProcessCounters c;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    if (name == "VmRSS:") fields >> c.rssKb;
    if (name == "Threads:") fields >> c.threads;
  }
  std::error_code ec;
  c.fds = 0;
  // The error_code forms do not throw when the process exits during the listing; the count just
  // stops there.
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    ++c.fds;
  }
  return c;
}

void printPercentiles(const std::string& label, std::vector<double> ms) {
  if (ms.empty()) {
    std::printf("%s: no samples\n", label.c_str());
    return;
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) {
    // Rounds to the nearest rank. With 10 samples, p90 gives 0.9 * 9 + 0.5 = 8.6, so index 8, the
    // ninth smallest.
    size_t i = static_cast<size_t>(q * static_cast<double>(ms.size() - 1) + 0.5);
    return ms[std::min(i, ms.size() - 1)];
  };
  std::printf("%s (n=%zu): median %.3f ms, p90 %.3f ms, p99 %.3f ms, max %.3f ms\n", label.c_str(),
              ms.size(), at(0.5), at(0.9), at(0.99), ms.back());
}

void stopBoth(test::BridgeProcess& bridge, test::SandboxProcess& sandbox, int graceSeconds) {
  auto start = std::chrono::steady_clock::now();
  // The bridge stops first, while the sandbox is still running, so the time printed is that of a
  // shutdown with its peer present. STOP_GRACE_S overrides the caller's grace period.
  int code = test::stopProcess(bridge.process(),
                               std::chrono::seconds(envInt("STOP_GRACE_S", graceSeconds)));
  double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("  mxbridge stopped after SIGTERM in %.0f ms, exit %d\n", ms, code);
  if (code != 0) {
    std::string err = bridge.process().stderrText();
    // Only the last 2000 bytes, where the reason for a failed exit is likeliest to be.
    std::fprintf(stderr, "mxbridge's last words:\n%s\n",
                 err.substr(err.size() > 2000 ? err.size() - 2000 : 0).c_str());
  }
  if (int sandboxCode = test::stopProcess(sandbox.process()); sandboxCode != 0) {
    std::fprintf(stderr, "mxsandbox exited with %d\n", sandboxCode);
  }
}

std::string logLevel() {
  const char* v = std::getenv("LOG_LEVEL");
  // A variable that is set but empty counts as unset.
  return v != nullptr && *v != '\0' ? v : "warn";
}

int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr) return fallback;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  // The whole value must be a number from 1 to 999,999: "30" is taken, while "30s", "0" and "-5"
  // give the fallback.
  return (end != v && *end == '\0' && n > 0 && n < 1'000'000) ? static_cast<int>(n) : fallback;
}

}  // namespace mx::bench
