// Live latency: the time from delivering a message through the sandbox's control API until
// mxbridge's "message" event for it reaches the event sink, for messages sent one after another
// to one connected account over loopback.
//   build/bench/live_latency        (MESSAGES=1000 by default)
//   IG=1 build/bench/live_latency
//       the same for an Instagram account of a second mxbridge in Instagram mode against the
//       same sandbox, measured in turns with the Messenger account (blocks of 50), and the ratio
//   SECURE=1 build/bench/live_latency
//       the same through the secure side: a peer's device encrypts each message to the
//       account's device, whose client decrypts it (sessions in e2ee.db) before it is stored
//   LOAD=messages build/bench/live_latency
//       the account's store made full first (400 chats, 2,000 contacts, beside its own chat),
//       then measured twice: idle, and while wrk loads GET /messages (limit 40) of its biggest
//       chat with LOAD_CONNECTIONS (8) connections, so a long hold of the store lock by the
//       reads would show as delayed live messages. Without wrk on PATH the loaded round is
//       skipped, saying so.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/process/accounts.h"
#include "bench/process/full_account.h"
#include "bench/process/wrk_load.h"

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

// Lets the events of a login, a start or a sync pass: returns once none came for 300 ms.
size_t settle(const mx::test::EventSink& sink) {
  size_t seen = sink.events().size();
  while (sink.waitFor(seen + 1, std::chrono::milliseconds(300))) seen = sink.events().size();
  return seen;
}

// Deliveries slower than this are listed with the time they started, so that stalls can be
// matched with what else runs periodically (the store is saved 2 s after a change).
constexpr double kSlowMs = 20;

struct Round {
  std::vector<double> control;                  // control call answered
  std::vector<double> total;                    // "message" event at the sink
  std::vector<std::pair<double, double>> slow;  // (s into the round, ms) of slow deliveries
  int lost = 0;
  bool failed = false;  // the sandbox refused a delivery
};

// The control call that delivers message i with this text: path and body.
using Delivery =
    std::function<std::pair<std::string, nlohmann::json>(int i, const std::string& text)>;

Delivery plainDelivery(const mx::test::SandboxProcess::Account& user) {
  return [&user](int i, const std::string& text) {
    return std::pair<std::string, nlohmann::json>{"/control/messages",
                                                  {{"thread", user.thread},
                                                   {"from", user.peer},
                                                   {"text", text},
                                                   {"id", "mid.bench." + std::to_string(i)}}};
  };
}

// Encrypted by a device of the peer's.
Delivery secureDelivery(const mx::test::SandboxProcess::Account& user) {
  return [&user](int i, const std::string& text) {
    nlohmann::json plain = {{"app", "consumer"}, {"content", {{"kind", "text"}, {"text", text}}}};
    return std::pair<std::string, nlohmann::json>{"/control/e2ee/messages",
                                                  {{"from", user.peer},
                                                   {"chat", std::to_string(user.user) + "@msgr"},
                                                   {"body", plain.dump()},
                                                   {"id", "sec.bench." + std::to_string(i)}}};
  };
}

// Into an Instagram thread, from its other participant.
Delivery igDelivery(const std::string& thread, int64_t peer) {
  return [thread, peer](int i, const std::string& text) {
    return std::pair<std::string, nlohmann::json>{"/control/ig/messages",
                                                  {{"thread", thread},
                                                   {"from", peer},
                                                   {"text", text},
                                                   {"id", "ig.bench." + std::to_string(i)}}};
  };
}

// Delivers `count` messages one after another, numbered from `first`.
Round deliver(const mx::test::SandboxProcess& sandbox, const mx::test::EventSink& sink,
              const Delivery& delivery, int first, int count) {
  Round r;
  r.control.reserve(count);
  r.total.reserve(count);
  size_t seen = settle(sink);
  const auto began = Clock::now();
  for (int i = first; i < first + count; ++i) {
    const std::string text = "tin đo " + std::to_string(i);
    auto [path, body] = delivery(i, text);
    auto start = Clock::now();
    auto answer = sandbox.control("POST", path, body);
    auto answered = Clock::now();
    if (answer.status != 200) {
      std::fprintf(stderr, "control answered %d\n", answer.status);
      r.failed = true;
      return r;
    }
    auto id = answer.json().value("id", std::string());
    auto arrived = awaitMessageEvent(sink, id, &seen, std::chrono::seconds(5));
    if (!arrived) {
      ++r.lost;
      continue;
    }
    r.control.push_back(msBetween(start, answered));
    r.total.push_back(msBetween(start, *arrived));
    if (r.total.back() > kSlowMs)
      r.slow.emplace_back(msBetween(began, start) / 1000, r.total.back());
  }
  return r;
}

void printRound(const std::string& title, const Round& r, int count) {
  std::printf("%s: %d messages one after another, %d lost\n", title.c_str(), count, r.lost);
  mx::bench::printPercentiles("  control call answered", r.control);
  mx::bench::printPercentiles("  message event at sink", r.total);
  if (r.slow.empty()) return;
  std::printf("  %zu over %.0f ms (s into the round: ms):", r.slow.size(), kSlowMs);
  for (size_t i = 0; i < r.slow.size() && i < 20; ++i) {
    std::printf(" %.2f: %.0f", r.slow[i].first, r.slow[i].second);
  }
  std::printf("%s\n", r.slow.size() > 20 ? " ..." : "");
}

// Stops mxbridge, fills the account's store and starts it again from its saved session. The
// biggest one-to-one chat's id, or "" (said on stderr) when a step failed.
std::string makeStoreFull(mx::test::BridgeProcess& bridge) {
  if (int code = mx::test::stopProcess(bridge.process()); code != 0) {
    std::fprintf(stderr, "mxbridge exited with %d when stopped to fill its store\n", code);
    return {};
  }
  auto started = Clock::now();
  std::string tid = mx::bench::addFullStore(bridge.dataDir() / "acc" / "bench");
  if (tid.empty()) return std::fprintf(stderr, "could not save the full store\n"), "";
  std::printf("full store written in %.0f ms\n", msBetween(started, Clock::now()));
  started = Clock::now();
  bridge.restart();
  if (!bridge.ok()) return std::fprintf(stderr, "mxbridge did not start again\n"), "";
  if (!mx::bench::waitForState(bridge, {"bench"}, "connected", std::chrono::seconds(60))) {
    return std::fprintf(stderr, "the account did not connect again\n"), "";
  }
  std::printf("mxbridge started on it and connected again in %.0f ms\n",
              msBetween(started, Clock::now()));
  return tid;
}

void append(Round& into, const Round& r) {
  into.control.insert(into.control.end(), r.control.begin(), r.control.end());
  into.total.insert(into.total.end(), r.total.begin(), r.total.end());
  into.lost += r.lost;
  into.failed = into.failed || r.failed;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double p99(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

// The Messenger account against an Instagram account of a second mxbridge, in turns.
int igRun(mx::test::SandboxProcess& sandbox, mx::test::EventSink& sink,
          mx::test::BridgeProcess& bridge, const mx::test::SandboxProcess::Account& user,
          int messages) {
  using namespace mx;
  auto me = sandbox.control("POST", "/control/ig/users", {{"full_name", "Người Đo IG"}}).json();
  auto peer = sandbox.control("POST", "/control/ig/users", {{"full_name", "Bạn IG"}}).json();
  auto thread = sandbox
                    .control("POST", "/control/ig/threads",
                             {{"participants", {me["user_id"], peer["user_id"]}}})
                    .json();
  if (!thread.contains("id")) return std::fprintf(stderr, "could not make an IG thread\n"), 1;
  test::EventSink igSink;
  test::BridgeProcess igBridge(sandbox, igSink,
                               {{"LOG_LEVEL", bench::logLevel()}, {"MX_PLATFORM", "instagram"}});
  if (!igBridge.ok()) return std::fprintf(stderr, "mxbridge (Instagram) did not start\n"), 1;
  if (igBridge.call("POST", "/login?acc=bench",
                    nlohmann::json{{"cookies", me["cookie_map"]}}.dump())
              .status != 200 ||
      !bench::waitForState(igBridge, {"bench"}, "connected", std::chrono::seconds(30))) {
    return std::fprintf(stderr, "the Instagram account did not connect\n"), 1;
  }
  const Delivery ig = igDelivery(thread["id"].get<std::string>(), peer["user_id"].get<int64_t>());
  Round meta, insta;
  constexpr int kBlock = 50;
  for (int done = 0; done < messages; done += kBlock) {
    const int n = std::min(kBlock, messages - done);
    append(meta, deliver(sandbox, sink, plainDelivery(user), done, n));
    append(insta, deliver(sandbox, igSink, ig, done, n));
  }
  printRound("live latency, Messenger", meta, messages);
  printRound("live latency, Instagram", insta, messages);
  std::printf("Instagram / Messenger: median %.2fx, p99 %.2fx\n",
              median(insta.total) / median(meta.total), p99(insta.total) / p99(meta.total));
  auto counters = bench::countersOf(igBridge.process().pid());
  std::printf("  mxbridge (Instagram): RSS %ld kB, %d threads\n", counters.rssKb, counters.threads);
  if (int code = test::stopProcess(igBridge.process()); code != 0) {
    std::fprintf(stderr, "mxbridge (Instagram) exited with %d\n", code);
  }
  bench::stopBoth(bridge, sandbox);
  return meta.lost == 0 && insta.lost == 0 && !meta.failed && !insta.failed ? 0 : 1;
}

}  // namespace

int main() {
  using namespace mx;
  const int messages = bench::envInt("MESSAGES", 1000);
  const char* loadEnv = std::getenv("LOAD");
  const std::string load = loadEnv != nullptr ? loadEnv : "";
  if (!load.empty() && load != "messages") {
    return std::fprintf(stderr, "LOAD is \"messages\" or unset, not \"%s\"\n", load.c_str()), 2;
  }

  test::SandboxProcess sandbox("none");
  if (!sandbox.ok()) return std::fprintf(stderr, "mxsandbox did not start\n"), 1;
  auto user = sandbox.newAccount("Người Đo");
  if (user.thread == 0) return std::fprintf(stderr, "could not make a sandbox user\n"), 1;
  test::EventSink sink;
  test::BridgeProcess bridge(sandbox, sink, {{"LOG_LEVEL", bench::logLevel()}});
  if (!bridge.ok()) return std::fprintf(stderr, "mxbridge did not start\n"), 1;

  if (!bench::loginConnected(bridge, "bench", user)) return 1;

  const bool secure = bench::envInt("SECURE", 0) == 1;
  if (secure) {
    auto up = [&] { return bridge.call("GET", "/status?acc=bench").json().value("e2ee", false); };
    for (int i = 0; i < 200 && !up(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!up()) return std::fprintf(stderr, "the account's secure side did not connect\n"), 1;
    if (sandbox.control("POST", "/control/e2ee/devices", {{"user", user.peer}}).status != 200) {
      return std::fprintf(stderr, "could not give the peer a device\n"), 1;
    }
  }

  if (bench::envInt("IG", 0) == 1) return igRun(sandbox, sink, bridge, user, messages);

  if (load.empty()) {
    Round r =
        deliver(sandbox, sink, secure ? secureDelivery(user) : plainDelivery(user), 0, messages);
    auto counters = bench::countersOf(bridge.process().pid());
    printRound(secure ? "secure live latency" : "live latency", r, messages);
    std::printf("  mxbridge: RSS %ld kB, %d threads\n", counters.rssKb, counters.threads);
    bench::stopBoth(bridge, sandbox);
    return r.lost == 0 && !r.failed ? 0 : 1;
  }

  const std::string tid = makeStoreFull(bridge);
  if (tid.empty()) return 1;
  // The loaded page must be a real one: a refused request measured is worth nothing.
  const std::string path = "/messages?acc=bench&key=fb%3A" + tid + "&limit=40";
  auto page = bridge.call("GET", path);
  if (auto j = page.json(); page.status != 200 || !j.is_array() || j.size() != 40) {
    return std::fprintf(stderr, "GET %s answered %d: %.200s\n", path.c_str(), page.status,
                        page.body.c_str()),
           1;
  }
  auto counters = bench::countersOf(bridge.process().pid());
  std::printf("mxbridge on the full store: RSS %ld kB, %d threads\n", counters.rssKb,
              counters.threads);

  Round idle = deliver(sandbox, sink, plainDelivery(user), 0, messages);
  printRound("live latency, full store, idle", idle, messages);
  bool ok = idle.lost == 0 && !idle.failed;

  const std::string wrk = bench::findOnPath("wrk");
  if (wrk.empty()) {
    std::printf("wrk is not on PATH (apt-get install wrk): the round under load is skipped\n");
  } else {
    const int connections = bench::envInt("LOAD_CONNECTIONS", 8);
    const std::string url = "http://127.0.0.1:" + std::to_string(bridge.port()) + path;
    bench::WrkLoad wrkLoad(wrk, url, bridge.key(), 2, connections, std::chrono::seconds(300));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // wrk's connections open
    if (!wrkLoad.running()) {
      std::fprintf(stderr, "wrk ended at once:\n%s\n", wrkLoad.stop().output.c_str());
      return 1;
    }
    Round loaded = deliver(sandbox, sink, plainDelivery(user), messages, messages);
    bench::WrkSummary s = wrkLoad.stop();
    printRound("live latency, full store, while wrk loads GET /messages (limit 40) with " +
                   std::to_string(connections) + " connections",
               loaded, messages);
    std::printf("  wrk: %.0f req/s, %ld requests, p50 %.3f ms, p99 %.3f ms, %ld errors\n",
                s.requestsPerSec, s.requests, s.p50Ms, s.p99Ms, s.errors);
    if (!s.ok || s.errors > 0)
      std::fprintf(stderr, "wrk's run went wrong:\n%s\n", s.output.c_str());
    ok = ok && loaded.lost == 0 && !loaded.failed && s.ok && s.errors == 0;
  }
  counters = bench::countersOf(bridge.process().pid());
  std::printf("  mxbridge: RSS %ld kB, %d threads\n", counters.rssKb, counters.threads);
  bench::stopBoth(bridge, sandbox);
  return ok ? 0 : 1;
}
