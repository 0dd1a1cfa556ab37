// Live latency: the time from delivering a message through the sandbox's control API until
// mxbridge's "message" event for it reaches the event sink, for messages sent one after another
// to one connected account over loopback.
//   build/bench/live_latency        (MESSAGES=1000 by default)
#include <cstdio>
#include <string>
#include <vector>

#include "bench/process/accounts.h"

namespace {

using Clock = std::chrono::steady_clock;

double msBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Finds the "message" event with id `id` among the sink's events from index *seen on, waiting
// for more up to `timeout`; its arrival time, or nothing. *seen moves past what was looked at.
std::optional<Clock::time_point> awaitMessageEvent(const mx::test::EventSink& sink,
                                                   const std::string& id, size_t* seen,
                                                   std::chrono::milliseconds timeout) {
  auto until = Clock::now() + timeout;
  while (Clock::now() < until) {
    if (!sink.waitFor(*seen + 1, std::chrono::duration_cast<std::chrono::milliseconds>(
                                     until - Clock::now()))) {
      return std::nullopt;
    }
    auto events = sink.events();
    for (; *seen < events.size(); ++*seen) {
      auto j = nlohmann::json::parse(events[*seen].body, nullptr, false);
      if (j.is_object() && j.value("type", "") == "message" && j.value("id", "") == id) {
        ++*seen;
        return events[*seen - 1].at;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

int main() {
  using namespace mx;
  const int messages = bench::envInt("MESSAGES", 1000);

  test::SandboxProcess sandbox("none");
  if (!sandbox.ok()) return std::fprintf(stderr, "mxsandbox did not start\n"), 1;
  auto user = sandbox.newAccount("Người Đo");
  if (user.thread == 0) return std::fprintf(stderr, "could not make a sandbox user\n"), 1;
  test::EventSink sink;
  test::BridgeProcess bridge(sandbox, sink, {{"LOG_LEVEL", bench::logLevel()}});
  if (!bridge.ok()) return std::fprintf(stderr, "mxbridge did not start\n"), 1;

  if (int st = bench::login(bridge, "bench", user); st != 200) {
    return std::fprintf(stderr, "login answered %d\n", st), 1;
  }
  if (!bench::waitForState(bridge, {"bench"}, "connected", std::chrono::seconds(20))) {
    return std::fprintf(stderr, "the account did not connect\n"), 1;
  }
  // Let the events of the login and the first sync pass before measuring.
  size_t seen = 0;
  while (sink.waitFor(seen + 1, std::chrono::milliseconds(300))) seen = sink.events().size();

  std::vector<double> total, control;
  total.reserve(messages);
  control.reserve(messages);
  int lost = 0;
  for (int i = 0; i < messages; ++i) {
    nlohmann::json body = {{"thread", user.thread},
                           {"from", user.peer},
                           {"text", "tin đo " + std::to_string(i)},
                           {"id", "mid.bench." + std::to_string(i)}};
    auto start = Clock::now();
    auto answer = sandbox.control("POST", "/control/messages", body);
    auto answered = Clock::now();
    if (answer.status != 200)
      return std::fprintf(stderr, "control answered %d\n", answer.status), 1;
    auto id = answer.json().value("id", std::string());
    auto arrived = awaitMessageEvent(sink, id, &seen, std::chrono::seconds(5));
    if (!arrived) {
      ++lost;
      continue;
    }
    control.push_back(msBetween(start, answered));
    total.push_back(msBetween(start, *arrived));
  }
  auto counters = bench::countersOf(bridge.process().pid());
  std::printf("live latency, %d messages one after another, %d lost\n", messages, lost);
  bench::printPercentiles("  control call answered", control);
  bench::printPercentiles("  message event at sink", total);
  std::printf("  mxbridge: RSS %ld kB, %d threads\n", counters.rssKb, counters.threads);
  bench::stopBoth(bridge, sandbox);
  return lost == 0 ? 0 : 1;
}
