// What the whole-process benchmarks share: logging sandbox users into a running mxbridge,
// waiting for their states, reading the process's counters, and summing up latencies.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace mx::bench {

// "c_user=..; xs=..; datr=.." from the cookies a sandbox user was made with.
std::string cookieHeader(const test::SandboxProcess::Account& a);

// POST /login?acc=ID with the account's cookies; the answer's status (0: no answer).
int login(const test::BridgeProcess& bridge, const std::string& acc,
          const test::SandboxProcess::Account& a);

// login, then waitForState(connected) up to 20 s; false after saying on stderr what failed.
bool loginConnected(const test::BridgeProcess& bridge, const std::string& acc,
                    const test::SandboxProcess::Account& a);

// The "state" GET /status?acc=ID shows ("" when there is no answer).
std::string stateOf(const test::BridgeProcess& bridge, const std::string& acc);

// Polls until every account shows `state`; false on time-out.
bool waitForState(const test::BridgeProcess& bridge, const std::vector<std::string>& accs,
                  const std::string& state, std::chrono::milliseconds timeout);

// Resident memory (kB), thread count and open files of a process, from /proc/PID.
struct ProcessCounters {
  long rssKb = -1;
  int threads = -1;
  int fds = -1;
};
ProcessCounters countersOf(int pid);

// Median, p90, p99 and max of the samples (ms), printed on one line after `label`.
void printPercentiles(const std::string& label, std::vector<double> ms);

// Stops mxbridge with SIGTERM (SIGKILL after STOP_GRACE_S, default graceSeconds), printing how
// long it took, then mxsandbox; says so when either did not exit cleanly.
void stopBoth(test::BridgeProcess& bridge, test::SandboxProcess& sandbox, int graceSeconds = 10);

// mxbridge's LOG_LEVEL: the environment's, or "warn".
std::string logLevel();

// An environment variable as a positive integer, or `fallback`.
int envInt(const char* name, int fallback);

}  // namespace mx::bench
