// Crash soak under live sync: several Messenger accounts, each with a few chats whose peers
// write through the sandbox's control API at a steady rate, while mxbridge is killed with
// SIGKILL at random moments and started again on the same DATA_DIR (it reconnects from the
// saved sessions). After each kill every account's store.json and session.json must decode with
// the service's own decoders. Once the traffic stops and the service has caught up, every
// message the sandbox holds must be in GET /messages of its chat exactly once, no .tmp file may
// be left under DATA_DIR and every account must be connected.
//
// A watcher reads the newest page of every chat all along. A message is "late" when it was not
// in its chat for LATE_S seconds of the account's connected time after its delivery (or was
// found only by the final paging); one seen and then missing from a later page that covers its
// place "vanished" for a while (a kill before the store's save, made good again by the
// reconnection).
//   build/bench/crash_soak     KILLS=100 ACCOUNTS=4 CHATS=3 (per account) RATE=3 (messages/s per
//                              account) UP_MIN_MS=300 UP_MAX_MS=12000 (life of each run before its
//                              kill) LATE_S=10 SETTLE_S=240; QUICK=1: 5 kills, 2 accounts.
// Exits 0 when nothing was lost, duplicated, torn or left behind and every account connected.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "account/session.h"
#include "base/child_process.h"
#include "base/fs.h"
#include "base/net.h"
#include "bench/process/accounts.h"
#include "store/store_codec.h"

namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;
using mx::bench::envInt;
using nlohmann::json;

double msBetween(SteadyClock::time_point a, SteadyClock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

struct Config {
  int kills = 100, accounts = 4, chats = 3, rate = 3;
  int upMinMs = 300, upMaxMs = 12000, lateS = 10, settleS = 240;
};

Config readConfig() {
  Config c;
  const bool quick = envInt("QUICK", 0) == 1;
  c.kills = envInt("KILLS", quick ? 5 : 100);
  c.accounts = envInt("ACCOUNTS", quick ? 2 : 4);
  c.chats = envInt("CHATS", quick ? 2 : 3);
  c.rate = envInt("RATE", 3);
  c.upMinMs = envInt("UP_MIN_MS", 300);
  c.upMaxMs = std::max(c.upMinMs, envInt("UP_MAX_MS", quick ? 6000 : 12000));
  c.lateS = envInt("LATE_S", 10);
  c.settleS = envInt("SETTLE_S", quick ? 90 : 240);
  return c;
}

// One chat of an account: its thread and the peer who writes in it.
struct Chat {
  int64_t thread = 0;
  int64_t peer = 0;
  std::string key() const { return "fb:" + std::to_string(thread); }
};

struct Acc {
  std::string id;
  mx::test::SandboxProcess::Account user;
  std::vector<Chat> chats;
};

// One delivered message and what the watcher saw of it.
struct Delivered {
  std::string id;
  size_t acc = 0, chat = 0;
  SteadyClock::time_point at;
  std::optional<SteadyClock::time_point> firstSeen;
  std::optional<SteadyClock::time_point> presentSince;  // start of its current run of sightings
  bool vanished = false;                                // missing at least once after being seen
};

// mxbridge on a fixed port, so that the watcher's requests need no hand-over at a restart.
class Service {
 public:
  Service(const mx::test::SandboxProcess& sandbox, const mx::test::EventSink& sink,
          const fs::path& dataDir)
      : port_(mx::freeLoopbackPort()) {
    env_ = {{"INTERNAL_KEY", "soak"},
            {"DATA_DIR", mx::pathToUtf8(dataDir)},
            {"EVENT_URL", sink.url()},
            {"MX_SERVICE_URL", sandbox.url()},
            {"MESSENGER_PORT", std::to_string(port_)},
            {"LOG_LEVEL", mx::bench::logLevel()}};
  }

  // Starts it and waits (up to 20 s) until it answers.
  bool start() {
    proc_ = std::make_unique<mx::ChildProcess>(MX_BRIDGE_BIN, std::vector<std::string>{}, env_);
    startedAt_ = SteadyClock::now();
    return mx::test::eventually(
               [&] { return !mx::test::running(*proc_) || call("GET", "/status").status == 200; },
               std::chrono::seconds(20)) &&
           mx::test::running(*proc_);
  }
  void kill() {
    proc_->kill();
    proc_->wait(std::chrono::seconds(10));
  }
  int stop() { return mx::test::stopProcess(*proc_, std::chrono::seconds(60)); }
  std::string lastWords() const {
    std::string e = proc_->stderrText();
    return e.substr(e.size() > 3000 ? e.size() - 3000 : 0);
  }
  SteadyClock::time_point startedAt() const { return startedAt_; }

  mx::test::HttpAnswer call(const std::string& method, const std::string& path,
                            const std::string& body = {}) const {
    return mx::test::httpCall(port_, method, path, body, {{"X-Internal-Key", "soak"}});
  }

 private:
  int port_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<mx::ChildProcess> proc_;
  SteadyClock::time_point startedAt_;
};

// Everything the threads share, under one lock.
struct Shared {
  std::mutex mu;
  std::vector<Delivered> msgs;
  std::vector<std::vector<std::map<std::string, size_t>>> index;  // [acc][chat]: id -> msgs[i]
  std::set<std::string> dupInPage;  // ids shown twice in one page while running
  int deliveryFailures = 0;
};

// The messages of one GET /messages page, oldest first; nothing when there was no answer.
std::optional<std::vector<std::string>> pageIds(const Service& svc, const Acc& a, const Chat& c,
                                                const std::string& before = {}) {
  auto ans = svc.call("GET", "/messages?acc=" + a.id + "&key=" + c.key() + "&limit=100" +
                                 (before.empty() ? "" : "&before=" + before));
  if (ans.status != 200) return std::nullopt;
  auto j = ans.json();
  if (!j.is_array()) return std::nullopt;
  std::vector<std::string> ids;
  for (const auto& m : j) {
    if (m.is_object() && m.contains("id") && m["id"].is_string()) ids.push_back(m["id"]);
  }
  return ids;
}

// One look at a chat's newest page: which messages delivered before it are shown, and which
// that the page covers are missing.
void watchChat(const Service& svc, const std::vector<Acc>& accs, size_t ai, size_t ci, Shared& sh) {
  const auto asked = SteadyClock::now();
  auto ids = pageIds(svc, accs[ai], accs[ai].chats[ci]);
  if (!ids) return;
  const auto now = SteadyClock::now();
  std::lock_guard l(sh.mu);
  const auto& index = sh.index[ai][ci];
  std::set<std::string> shown;
  size_t oldest = SIZE_MAX;  // the oldest delivered message the page reaches
  for (const auto& id : *ids) {
    if (!shown.insert(id).second) sh.dupInPage.insert(id);
    if (auto it = index.find(id); it != index.end()) oldest = std::min(oldest, it->second);
  }
  const bool whole = ids->size() < 100;  // the page holds the whole chat
  for (const auto& [id, i] : index) {
    Delivered& d = sh.msgs[i];
    if (shown.count(id)) {
      if (!d.firstSeen) d.firstSeen = now;
      if (!d.presentSince) d.presentSince = now;
    } else if (d.at < asked && (whole || (oldest != SIZE_MAX && i > oldest)) && d.presentSince) {
      d.presentSince.reset();
      d.vanished = true;
    }
  }
}

// Every account's store.json and session.json as a kill left them, through the service's own
// decoders; prints and counts what does not decode.
int checkFiles(const fs::path& dataDir, const std::vector<Acc>& accs, int kill) {
  int bad = 0;
  for (const auto& a : accs) {
    const fs::path dir = dataDir / "acc" / a.id;
    std::string bytes;
    const fs::path store = dir / "store.json";
    std::error_code ec;
    if (fs::exists(store, ec)) {
      auto r = mx::readDataFile(store, bytes);
      mx::ThreadMap threads;
      mx::ContactMap contacts;
      mx::HybridMap hybrid;
      const bool strict = json::accept(bytes);
      if (!r.ok() || !strict || !mx::decodeStore(bytes, threads, contacts, hybrid)) {
        std::printf("  kill %d: %s/store.json does not decode (%zu bytes)\n", kill, a.id.c_str(),
                    bytes.size());
        ++bad;
      }
    } else {
      std::printf("  kill %d: %s has no store.json\n", kill, a.id.c_str());
      ++bad;
    }
    auto r = mx::readDataFile(dir / "session.json", bytes, mx::kMaxSessionBytes);
    std::string problem;
    mx::Session s;
    if (r.ok()) s = mx::decodeSession(bytes, &problem);
    if (!r.ok() || !json::accept(bytes) || !problem.empty() ||
        !mx::hasSessionCookies(s, /*instagram=*/false)) {
      std::printf("  kill %d: %s/session.json does not decode (%zu bytes%s%s)\n", kill,
                  a.id.c_str(), bytes.size(), problem.empty() ? "" : ": ", problem.c_str());
      ++bad;
    }
  }
  return bad;
}

std::vector<fs::path> tmpFiles(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".tmp") out.push_back(it->path());
  }
  return out;
}

// The accounts' states from GET /all ("" for an account it doesn't list; nothing without an
// answer).
std::optional<std::vector<std::string>> states(const Service& svc, const std::vector<Acc>& accs) {
  auto j = svc.call("GET", "/all").json();
  if (!j.is_object()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& a : accs) {
    const auto it = j.find(a.id);
    out.push_back(it != j.end() && it->is_object() ? it->value("state", "") : "");
  }
  return out;
}

// The accounts' connected spans, from the states the main thread reads.
struct Uptime {
  std::vector<std::vector<std::pair<SteadyClock::time_point, SteadyClock::time_point>>> spans;
  std::vector<std::optional<SteadyClock::time_point>> since;

  explicit Uptime(size_t n) : spans(n), since(n) {}
  void observe(size_t a, bool connected, SteadyClock::time_point now) {
    if (connected && !since[a]) since[a] = now;
    if (!connected && since[a]) {
      spans[a].emplace_back(*since[a], now);
      since[a].reset();
    }
  }
  void allDown(SteadyClock::time_point now) {
    for (size_t a = 0; a < since.size(); ++a) observe(a, false, now);
  }
  // Connected time of account a between from and to.
  double upMs(size_t a, SteadyClock::time_point from, SteadyClock::time_point to) const {
    double ms = 0;
    auto add = [&](SteadyClock::time_point s, SteadyClock::time_point e) {
      s = std::max(s, from);
      e = std::min(e, to);
      if (e > s) ms += msBetween(s, e);
    };
    for (const auto& [s, e] : spans[a]) add(s, e);
    if (since[a]) add(*since[a], to);
    return ms;
  }
};

void printSpread(const char* label, std::vector<double> v) {
  if (v.empty()) {
    std::printf("  %s: no samples\n", label);
    return;
  }
  std::sort(v.begin(), v.end());
  std::printf("  %s (n=%zu): min %.0f ms, median %.0f ms, max %.0f ms\n", label, v.size(),
              v.front(), v[v.size() / 2], v.back());
}

}  // namespace

int main() {
  using namespace mx;
  const Config cfg = readConfig();
  std::printf("crash soak: %d kills, %d accounts x %d chats, %d messages/s per account\n",
              cfg.kills, cfg.accounts, cfg.chats, cfg.rate);

  test::SandboxProcess sandbox("none");
  if (!sandbox.ok()) return std::fprintf(stderr, "mxsandbox did not start\n"), 1;
  std::vector<Acc> accs;
  for (int i = 0; i < cfg.accounts; ++i) {
    Acc a;
    a.id = "soak" + std::to_string(i);
    a.user = sandbox.newAccount("Người Thử " + std::to_string(i));
    if (a.user.thread == 0) return std::fprintf(stderr, "could not make user %d\n", i), 1;
    a.chats.push_back({a.user.thread, a.user.peer});
    for (int c = 1; c < cfg.chats; ++c) {
      const std::string name = "Bạn " + std::to_string(i) + "." + std::to_string(c);
      auto p = sandbox.control("POST", "/control/users", {{"name", name}, {"login", false}}).json();
      if (!p.is_object() || !p.contains("id")) return std::fprintf(stderr, "no peer\n"), 1;
      const int64_t peer = p["id"].get<int64_t>();
      sandbox.control("POST", "/control/contacts", {{"user", a.user.user}, {"contact", peer}});
      auto t = sandbox
                   .control("POST", "/control/threads",
                            {{"type", 1}, {"name", name}, {"participants", {a.user.user, peer}}})
                   .json();
      if (!t.is_object() || !t.contains("key")) return std::fprintf(stderr, "no thread\n"), 1;
      a.chats.push_back({t["key"].get<int64_t>(), peer});
    }
    accs.push_back(std::move(a));
  }

  const fs::path dataDir = fs::temp_directory_path() / ("crash_soak." + std::to_string(::getpid()));
  fs::create_directories(dataDir);
  test::EventSink sink;
  Service svc(sandbox, sink, dataDir);
  if (!svc.start()) return std::fprintf(stderr, "mxbridge did not start\n"), 1;
  for (const auto& a : accs) {
    json body = {{"cookies", bench::cookieHeader(a.user)}};
    if (int st = svc.call("POST", "/login?acc=" + a.id, body.dump()).status; st != 200) {
      return std::fprintf(stderr, "login of %s answered %d\n", a.id.c_str(), st), 1;
    }
  }
  auto allAre = [&](const std::string& state) {
    auto st = states(svc, accs);
    return st && std::all_of(st->begin(), st->end(), [&](const auto& s) { return s == state; });
  };
  if (!test::eventually([&] { return allAre("connected"); }, std::chrono::seconds(30))) {
    return std::fprintf(stderr, "the accounts did not connect\n"), 1;
  }
  // The first kill finds every file in place: the stores are saved 2 s after the login's sync.
  if (!test::eventually(
          [&] {
            return std::all_of(accs.begin(), accs.end(), [&](const Acc& a) {
              return fs::exists(dataDir / "acc" / a.id / "store.json");
            });
          },
          std::chrono::seconds(20))) {
    return std::fprintf(stderr, "the stores were not saved\n"), 1;
  }

  Shared sh;
  sh.index.resize(accs.size());
  for (size_t a = 0; a < accs.size(); ++a) sh.index[a].resize(accs[a].chats.size());

  // The peers write: each account gets `rate` messages a second, its chats in turn.
  std::atomic<bool> sending{true}, watching{true};
  std::thread sender([&] {
    const auto gap = std::chrono::microseconds(1'000'000 / (cfg.rate * cfg.accounts));
    auto next = SteadyClock::now();
    for (size_t n = 0; sending; ++n) {
      const size_t ai = n % accs.size();
      const size_t ci = (n / accs.size()) % accs[ai].chats.size();
      const Chat& c = accs[ai].chats[ci];
      auto r =
          sandbox
              .control(
                  "POST", "/control/messages",
                  {{"thread", c.thread}, {"from", c.peer}, {"text", "tin " + std::to_string(n)}})
              .json();
      const auto at = SteadyClock::now();
      {
        std::lock_guard l(sh.mu);
        if (r.is_object() && r.contains("id") && r["id"].is_string()) {
          sh.index[ai][ci][r["id"]] = sh.msgs.size();
          Delivered d;
          d.id = r["id"];
          d.acc = ai;
          d.chat = ci;
          d.at = at;
          sh.msgs.push_back(std::move(d));
        } else {
          ++sh.deliveryFailures;
        }
      }
      next += gap;
      std::this_thread::sleep_until(next);
    }
  });
  // The host's view: every chat's newest page, over and over.
  std::thread watcher([&] {
    while (watching) {
      for (size_t a = 0; a < accs.size(); ++a) {
        for (size_t c = 0; c < accs[a].chats.size(); ++c) watchChat(svc, accs, a, c, sh);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  });

  Uptime up(accs.size());
  std::map<std::string, int> wrongStates;  // states seen while running other than the three
  auto observeStates = [&] {
    auto st = states(svc, accs);
    const auto now = SteadyClock::now();
    if (!st) return st;
    for (size_t a = 0; a < accs.size(); ++a) {
      const std::string& s = (*st)[a];
      up.observe(a, s == "connected", now);
      if (s != "connected" && s != "connecting" && s != "paused")
        ++wrongStates[s.empty() ? "(absent)" : s];
    }
    return st;
  };

  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> lifeMs(cfg.upMinMs, cfg.upMaxMs);
  std::vector<double> toConnected, toAllConnected;
  int parseFailures = 0, killedBeforeAll = 0, tmpAtKill = 0, startFailures = 0;
  int kills = 0;
  bool fatal = false;
  for (int k = 1; k <= cfg.kills && !fatal; ++k) {
    // This run lives a random while: its kill may come while the accounts wait for their turn,
    // connect, catch up or save.
    const auto killAt = svc.startedAt() + std::chrono::milliseconds(lifeMs(rng));
    std::vector<bool> connected(accs.size(), false);
    bool all = false;
    while (SteadyClock::now() < killAt) {
      if (auto st = observeStates()) {
        for (size_t a = 0; a < accs.size(); ++a) {
          if ((*st)[a] == "connected" && !connected[a]) {
            connected[a] = true;
            toConnected.push_back(msBetween(svc.startedAt(), SteadyClock::now()));
          }
        }
        if (!all && std::all_of(connected.begin(), connected.end(), [](bool b) { return b; })) {
          all = true;
          toAllConnected.push_back(msBetween(svc.startedAt(), SteadyClock::now()));
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    killedBeforeAll += all ? 0 : 1;
    svc.kill();
    ++kills;
    up.allDown(SteadyClock::now());
    parseFailures += checkFiles(dataDir, accs, k);
    tmpAtKill += static_cast<int>(tmpFiles(dataDir).size());
    if (!svc.start()) {
      ++startFailures;
      std::printf("  kill %d: mxbridge did not start again:\n%s\n", k, svc.lastWords().c_str());
      fatal = !svc.start();
    }
    if (k % 10 == 0) std::printf("  %d kills\n", k), std::fflush(stdout);
  }

  // The traffic stops; the service gets time to catch up: until every message shows and all are
  // connected, or nothing changed for a minute, at most SETTLE_S.
  sending = false;
  sender.join();
  const auto settleStart = SteadyClock::now();
  const auto settleEnd = settleStart + std::chrono::seconds(cfg.settleS);
  size_t lastSeen = SIZE_MAX;
  auto lastChange = settleStart;
  while (!fatal && SteadyClock::now() < settleEnd) {
    auto st = observeStates();
    const bool allConnected =
        st && std::all_of(st->begin(), st->end(), [](const auto& s) { return s == "connected"; });
    size_t seen = 0, total = 0;
    {
      std::lock_guard l(sh.mu);
      total = sh.msgs.size();
      for (const auto& d : sh.msgs) seen += d.presentSince ? 1 : 0;
    }
    const auto now = SteadyClock::now();
    if (seen != lastSeen) lastSeen = seen, lastChange = now;
    // Past the catch-up that runs 4 s after each account connects.
    const bool quiet = msBetween(svc.startedAt(), now) > 15000 && msBetween(lastChange, now) > 3000;
    if (allConnected && seen == total && quiet) break;
    if (allConnected && msBetween(lastChange, now) > 60000) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const double settledMs = msBetween(settleStart, SteadyClock::now());
  watching = false;
  watcher.join();

  // The final look: every chat paged back to its start, each message counted.
  int lost = 0, duplicated = 0, unknown = 0, late = 0, onlyAtEnd = 0, vanished = 0;
  std::vector<double> upDelays;
  std::map<std::string, int> count;
  for (const auto& a : accs) {
    for (const auto& c : a.chats) {
      std::string before;
      for (int page = 0; page < 500; ++page) {
        auto ids = pageIds(svc, a, c, before);
        if (!ids || ids->empty() || (*ids)[0] == before) break;
        for (const auto& id : *ids) ++count[id];
        before = (*ids)[0];
      }
    }
  }
  std::set<std::string> ours;
  for (size_t i = 0; i < sh.msgs.size(); ++i) {
    const Delivered& d = sh.msgs[i];
    ours.insert(d.id);
    const int n = count.count(d.id) ? count[d.id] : 0;
    if (n == 0) {
      ++lost;
      if (lost <= 20) {
        std::printf("  lost %s (%s %s, delivered %.1f s into the soak)\n", d.id.c_str(),
                    accs[d.acc].id.c_str(), accs[d.acc].chats[d.chat].key().c_str(),
                    msBetween(sh.msgs.front().at, d.at) / 1000);
      }
      continue;
    }
    if (n > 1) {
      ++duplicated;
      if (duplicated <= 20) std::printf("  %s shown %d times\n", d.id.c_str(), n);
    }
    vanished += d.vanished ? 1 : 0;
    if (!d.presentSince) {
      ++onlyAtEnd;
      ++late;
      continue;
    }
    const double upMs = up.upMs(d.acc, d.at, *d.presentSince);
    upDelays.push_back(upMs);
    late += upMs > cfg.lateS * 1000.0 ? 1 : 0;
  }
  for (const auto& [id, n] : count) unknown += ours.count(id) ? 0 : 1;

  // What the sandbox holds must be what was delivered.
  int worldMismatch = 0;
  auto world = sandbox.control("GET", "/control/world").json();
  for (size_t a = 0; a < accs.size(); ++a) {
    for (size_t c = 0; c < accs[a].chats.size(); ++c) {
      size_t held = 0;
      for (const auto& t : world.value("threads", json::array())) {
        if (t.value("key", int64_t{0}) == accs[a].chats[c].thread) held = t.value("messages", 0);
      }
      if (held != sh.index[a][c].size()) {
        ++worldMismatch;
        std::printf("  %s %s: the sandbox holds %zu messages, %zu were delivered\n",
                    accs[a].id.c_str(), accs[a].chats[c].key().c_str(), held,
                    sh.index[a][c].size());
      }
    }
  }

  const auto leftTmp = tmpFiles(dataDir);
  for (const auto& p : leftTmp) std::printf("  left behind: %s\n", pathToUtf8(p).c_str());
  int wrongAtEnd = 0;
  auto finalStates = states(svc, accs);
  for (size_t a = 0; a < accs.size(); ++a) {
    const std::string s = finalStates ? (*finalStates)[a] : "(no answer)";
    if (s != "connected") {
      ++wrongAtEnd;
      std::printf("  %s is %s at the end\n", accs[a].id.c_str(), s.c_str());
    }
  }

  std::printf(
      "crash soak: %d kills (%d before all accounts connected), %zu messages delivered "
      "(%d deliveries failed), caught up %.1f s after the traffic stopped\n",
      kills, killedBeforeAll, sh.msgs.size(), sh.deliveryFailures, settledMs / 1000);
  std::printf(
      "  lost %d, duplicated %d, unknown ids shown %d, shown twice in a page while running "
      "%zu\n",
      lost, duplicated, unknown, sh.dupInPage.size());
  std::printf(
      "  late %d (over %d s of connected time before they showed; %d only in the final "
      "pages), vanished for a while after a kill %d\n",
      late, cfg.lateS, onlyAtEnd, vanished);
  printSpread("connected time from delivery to shown", upDelays);
  std::printf(
      "  files that did not decode after a kill %d, .tmp files a kill left %d, "
      ".tmp files at the end %zu, sandbox count mismatches %d\n",
      parseFailures, tmpAtKill, leftTmp.size(), worldMismatch);
  std::printf(
      "  accounts not connected at the end %d, failed starts %d, states seen besides "
      "paused/connecting/connected:",
      wrongAtEnd, startFailures);
  for (const auto& [s, n] : wrongStates) std::printf(" %s x%d", s.c_str(), n);
  std::printf("%s\n", wrongStates.empty() ? " none" : "");
  printSpread("restart to an account connected", toConnected);
  printSpread("restart to all accounts connected", toAllConnected);

  const bool clean = !fatal && lost == 0 && duplicated == 0 && unknown == 0 && parseFailures == 0 &&
                     leftTmp.empty() && wrongAtEnd == 0 && worldMismatch == 0 &&
                     sh.deliveryFailures == 0;
  if (int code = svc.stop(); code != 0) {
    std::printf("  mxbridge exited with %d:\n%s\n", code, svc.lastWords().c_str());
  }
  test::stopProcess(sandbox.process());
  if (clean) {
    fs::remove_all(dataDir);
  } else {
    std::printf("  DATA_DIR kept: %s\n", pathToUtf8(dataDir).c_str());
  }
  return clean ? 0 : 1;
}
