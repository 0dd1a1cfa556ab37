// Scale: many accounts logged in to the sandbox at once. Prints mxbridge's resident memory and
// thread count with no account, with one connected account and with all of them connected, the
// time until all show "connected", the threads each connected account costs, and how long
// mxbridge takes to shut down with all of them connected.
//   build/bench/scale_accounts        (ACCOUNTS=50 by default; IDLE_MS=40000 also shows them idle)
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/process/accounts.h"

namespace {

using Clock = std::chrono::steady_clock;

// Counters once the process has settled after a change (tasks that end on their own have).
mx::bench::ProcessCounters settledCounters(int pid) {
  std::this_thread::sleep_for(std::chrono::milliseconds(mx::bench::envInt("SETTLE_MS", 1000)));
  return mx::bench::countersOf(pid);
}

void print(const char* what, const mx::bench::ProcessCounters& c) {
  std::printf("  %-28s RSS %7ld kB, %4d threads, %5d open files\n", what, c.rssKb, c.threads,
              c.fds);
}

}  // namespace

int main() {
  using namespace mx;
  const int accounts = std::max(2, bench::envInt("ACCOUNTS", 50));

  test::SandboxProcess sandbox("none");
  if (!sandbox.ok()) return std::fprintf(stderr, "mxsandbox did not start\n"), 1;
  std::vector<test::SandboxProcess::Account> users;
  std::vector<std::string> ids;
  for (int i = 0; i < accounts; ++i) {
    users.push_back(sandbox.newAccount("Người Thử " + std::to_string(i)));
    if (users.back().thread == 0) return std::fprintf(stderr, "could not make user %d\n", i), 1;
    ids.push_back("scale" + std::to_string(i));
  }
  test::EventSink sink;
  test::BridgeProcess bridge(sandbox, sink, {{"LOG_LEVEL", bench::logLevel()}});
  if (!bridge.ok()) return std::fprintf(stderr, "mxbridge did not start\n"), 1;
  const int pid = bridge.process().pid();
  auto none = settledCounters(pid);

  if (int st = bench::login(bridge, ids[0], users[0]); st != 200) {
    return std::fprintf(stderr, "login answered %d\n", st), 1;
  }
  if (!bench::waitForState(bridge, {ids[0]}, "connected", std::chrono::seconds(20))) {
    return std::fprintf(stderr, "the first account did not connect\n"), 1;
  }
  auto one = settledCounters(pid);

  // The others log in all at once, each login on its own connection.
  auto start = Clock::now();
  std::vector<int> answers(accounts, 0);
  {
    std::vector<std::jthread> logins;
    for (int i = 1; i < accounts; ++i) {
      logins.emplace_back([&, i] { answers[i] = bench::login(bridge, ids[i], users[i]); });
    }
  }
  auto loggedIn = Clock::now();
  int failed = 0;
  for (int i = 1; i < accounts; ++i) failed += answers[i] != 200;
  bool all = bench::waitForState(bridge, ids, "connected", std::chrono::seconds(60));
  auto connected = Clock::now();
  auto peak = bench::countersOf(pid);
  auto every = settledCounters(pid);

  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::printf("scale: %d accounts, %d logged in at once; %d logins failed; all connected: %s\n",
              accounts, accounts - 1, failed, all ? "yes" : "NO");
  std::printf("  all logins answered after %.1f ms, all \"connected\" after %.1f ms\n",
              ms(loggedIn - start), ms(connected - start));
  print("no account:", none);
  print("1 account connected:", one);
  print("all connected (at once):", peak);
  print("all connected (settled):", every);
  std::printf("  threads per connected account: %.2f (first), %.2f (average of the others)\n",
              static_cast<double>(one.threads - none.threads),
              static_cast<double>(every.threads - one.threads) / (accounts - 1));
  std::printf("  threads in all per account: %.2f\n",
              static_cast<double>(every.threads) / accounts);
  std::printf("  open files per connected account: %.2f (average of the others)\n",
              static_cast<double>(every.fds - one.fds) / (accounts - 1));
  std::printf("  RSS per connected account: %.0f kB (average of the others)\n",
              static_cast<double>(every.rssKb - one.rssKb) / (accounts - 1));
  // With IDLE_MS, once more after that long: the catch-up (4 s after connecting) and the
  // backfill (25 s after) have run by 40 s, and an idle account holds its live stream only.
  if (int idleMs = bench::envInt("IDLE_MS", 0); idleMs > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(idleMs));
    auto idle = bench::countersOf(pid);
    print("idle, IDLE_MS later:", idle);
    std::printf("  threads in all per account, idle: %.2f\n",
                static_cast<double>(idle.threads) / accounts);
  }
  // Shutting down stops every account; give it room and report how long it took.
  bench::stopBoth(bridge, sandbox, /*graceSeconds=*/90);
  return all && failed == 0 ? 0 : 1;
}
