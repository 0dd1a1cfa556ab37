// Accounts driven hard: logins (switching an account between users of its own), logouts, pauses,
// resumes and purges of one account from several threads at once and of every account in
// parallel, while the sandbox delivers messages to every user's chat and sends run. The service
// runs in this process (Bridge, routes, HTTP frame, the sandbox client and the E2EE key stores)
// against a real mxsandbox, so the thread checker sees the service's every thread.
//
// The oracle. Each account has one driver thread. Now and then the driver races a burst of
// random operations on its account from several threads (those answers are only checked to be
// answers: no 500, no lost request) and always follows with one operation of its own, started
// once the burst has returned: nothing else acts on the account while it runs, so the state it
// leaves is exactly the one that operation sets. The driver keeps a model of what it knows
// (exists, has cookies, user, running); a burst makes every field unknown, the next operation
// sets the fields it decides, and the status read right after it must match them (the fields it
// doesn't decide are learnt from that read). The last operation of every account is one of the
// driver's, so once the storm is over each account must settle in the state the model says.
// Besides: a running account always has cookies; a purged account is absent from /all, has no
// directory, and posts no event between its purge and the next operation on its id (markers
// posted by the driver bracket that window in the event stream, which keeps the order of
// emission); and no account ever holds or announces a chat of a user other than its own.
//
// It runs in both modes (Messenger, and Instagram with its own client and its own control API)
// and, in each, once with every user belonging to one account and once with a user shared by each
// pair of accounts. The service lets one account hold a user: a login of a user another account
// holds answers the duplicate-user error and changes nothing. Paired drivers now and then meet
// and log the shared user in at the same moment (a duel): exactly one wins, the loser stays as
// its last operation of its own left it, and the winner holds nothing of its previous user. Each
// driver notes from when to when its account surely holds the shared user (from a status read
// or login answer that showed it until the driver's next operation that might let it go); a
// status read or login that shows the other account of the pair with that user inside such a
// span means both held it at once. A monitor thread reads the statuses of the pairs all along
// for that too.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "clients/e2ee/sqlite_store.h"
#include "clients/sandbox/ig_client.h"
#include "clients/sandbox/sandbox_messenger.h"
#include "host/api.h"
#include "host/api_server.h"
#include "host/bridge.h"
#include "tests/support/eventually.h"
#include "tests/support/harness.h"
#include "tests/support/temp_dir.h"

namespace mx::test {
namespace account_storm {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kAccounts = 4;         // in pairs (0 1) (2 3) where a user is shared
constexpr int kUsersPerAccount = 2;  // besides the shared one
// Wall time of the storm itself; the set-up and the settling after it come on top.
constexpr auto kStormFor = 10s;
constexpr const char* kKey = "storm-key";

using Clock = std::chrono::steady_clock;

struct StormUser {
  int64_t id = 0;
  json thread;  // the one-to-one chat with the user's peer, as the control API names it
  int64_t peer = 0;
  std::string cookies;  // Cookie header form
  std::string key;      // the chat's key in the service
  bool shared = false;  // held by either account of a pair
};

struct StormMode {
  const char* name;
  bool instagram;
  bool sharedUsers;
};
void PrintTo(const StormMode& m, std::ostream* os) { *os << m.name; }

// Faults seen by any thread, reported together at the end.
class Faults {
 public:
  void add(std::string what) EXCLUDES(mu_) {
    MutexLock l(mu_);
    if (list_.size() < 40) list_.push_back(std::move(what));
    ++count_;
  }
  std::string report() const EXCLUDES(mu_) {
    MutexLock l(mu_);
    std::string out = std::to_string(count_) + " fault(s):";
    for (const auto& f : list_) out += "\n  " + f;
    return out;
  }
  bool empty() const EXCLUDES(mu_) {
    MutexLock l(mu_);
    return count_ == 0;
  }

 private:
  mutable Mutex mu_;
  std::vector<std::string> list_ GUARDED_BY(mu_);
  size_t count_ GUARDED_BY(mu_) = 0;
};

bool runningState(const std::string& st) {
  return st == "connecting" || st == "connected" || st == "error";
}

// What a driver knows of its account; a field is empty while unknown.
struct Model {
  std::optional<bool> exists;
  std::optional<bool> creds;
  std::optional<int64_t> uid;  // 0: none
  // Running (connecting, connected or retrying); otherwise the exact stopped state.
  std::optional<bool> running;
  std::optional<std::string> stoppedState;
  void forget() { *this = Model(); }
};

// The two accounts of a pair meet here to log their shared user in at once.
class Duel {
 public:
  // Waits up to `patience` for the partner to come too; true when both go.
  bool meet(int side, Clock::duration patience) EXCLUDES(mu_) {
    MutexLock l(mu_);
    if (waiting_ == 1 - side) {
      waiting_ = -1;
      ++met_;
      cv_.notifyAll();
      return true;
    }
    waiting_ = side;
    const uint64_t met = met_;
    const auto until = Clock::now() + patience;
    while (met_ == met && cv_.waitUntil(mu_, until)) {
    }
    if (met_ != met) return true;
    waiting_ = -1;
    return false;
  }
  // A rest between operations that ends early when the partner waits to meet.
  void rest(int side, Clock::duration d) EXCLUDES(mu_) {
    MutexLock l(mu_);
    const auto until = Clock::now() + d;
    while (waiting_ != 1 - side && cv_.waitUntil(mu_, until)) {
    }
  }
  bool partnerWaits(int side) EXCLUDES(mu_) {
    MutexLock l(mu_);
    return waiting_ == 1 - side;
  }
  // Each side's answer to the duel; the second to report gets both (won, won).
  std::optional<std::pair<bool, bool>> report(int side, bool won) EXCLUDES(mu_) {
    MutexLock l(mu_);
    result_[side] = won;
    if (!result_[1 - side]) return std::nullopt;
    std::pair<bool, bool> both{*result_[0], *result_[1]};
    result_[0].reset();
    result_[1].reset();
    return both;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  int waiting_ GUARDED_BY(mu_) = -1;
  uint64_t met_ GUARDED_BY(mu_) = 0;
  std::optional<bool> result_[2] GUARDED_BY(mu_);
};

class AccountStorm : public ::testing::TestWithParam<StormMode> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sandbox.ok()) << sandbox.process().stderrText();
    const bool ig = GetParam().instagram;
    users.resize(kAccounts);
    for (int a = 0; a < kAccounts; ++a) {
      ids.push_back("storm" + std::to_string(a));
      for (int u = 0; u < kUsersPerAccount; ++u) {
        auto su = newUser("Người Bão " + std::to_string(a) + "-" + std::to_string(u));
        ASSERT_TRUE(su) << "no user";
        users[a].push_back(*su);
        owners[su->key] = {a};
      }
      if (GetParam().sharedUsers && a % 2 == 1) {
        auto su = newUser("Người Chung " + std::to_string(a / 2));
        ASSERT_TRUE(su) << "no user";
        su->shared = true;
        users[a - 1].push_back(*su);
        users[a].push_back(*su);
        owners[su->key] = {a - 1, a};
      }
    }
    BridgeOptions o;
    o.dataDir = data.path();
    o.key = kKey;
    o.eventURL = sink.url();
    SandboxClientOptions co;
    co.reconnectMin = 20ms;
    co.reconnectMax = 500ms;
    // As host/main.cpp wires either mode: Instagram has no secure side.
    o.mode.instagram = ig;
    if (ig) {
      o.clients.instagram = makeSandboxInstagramFactory(sandbox.url(), co);
    } else {
      o.clients.messenger = makeSandboxMessengerFactory(sandbox.url(), co);
      o.clients.e2ee = e2ee::sqliteStoreFactory();
    }
    bridge = Bridge::NewBridge(std::move(o), Logger(LogLevel::kWarn));
    api = std::make_unique<Api>(*bridge);
    server = std::make_unique<ApiServer>(*api, kKey, Logger(LogLevel::kWarn));
    ASSERT_TRUE(server->bind("0").ok());
    server->start();
  }

  void TearDown() override {
    if (server) server->shutdown(5s);
    if (bridge) bridge->StopAll();
    server.reset();
    api.reset();
    bridge.reset();
    int rc = stopProcess(sandbox.process());
    if (rc != 0) ADD_FAILURE() << "mxsandbox exited with " << rc;
  }

  // A user who can log in, with a one-to-one chat with a peer of theirs.
  std::optional<StormUser> newUser(const std::string& name) {
    StormUser su;
    if (!GetParam().instagram) {
      auto made = sandbox.newAccount(name);
      if (made.thread == 0) return std::nullopt;
      su = {made.user, made.thread, made.peer, "", "fb:" + std::to_string(made.thread)};
      for (const auto& [k, v] : made.cookies) su.cookies += k + "=" + v + "; ";
      return su;
    }
    json me = sandbox.control("POST", "/control/ig/users", {{"full_name", name}}).json();
    json peer =
        sandbox.control("POST", "/control/ig/users", {{"full_name", "Bạn của " + name}}).json();
    if (!me.contains("user_id") || !peer.contains("user_id")) return std::nullopt;
    json t = sandbox
                 .control("POST", "/control/ig/threads",
                          {{"participants", {me["user_id"], peer["user_id"]}}})
                 .json();
    if (!t.contains("id")) return std::nullopt;
    const std::string thread = t["id"];
    su = {me["user_id"], thread, peer["user_id"], me["cookies"], "ig:" + thread};
    return su;
  }

  HttpAnswer call(const std::string& method, const std::string& path, const json& body = {}) {
    return httpCall(server->port(), method, path, body.is_null() ? std::string() : body.dump(),
                    {{"X-Internal-Key", kKey}});
  }
  json status(const std::string& id) { return call("GET", "/status?acc=" + id).json(); }
  bool listed(const std::string& id) {
    json all = call("GET", "/all").json();
    return all.is_object() && all.contains(id);
  }
  fs::path dirOf(const std::string& id) { return data.path() / "acc" / id; }

  // An event of its own in the event stream: everything emitted before this returned is
  // delivered before it. Returns the marker's account id.
  std::string mark() {
    std::string id = "mark_" + std::to_string(markers++);
    call("POST", "/login?acc=" + id);  // no cookies: made, logged out, no event
    call("POST", "/pause?acc=" + id);  // "paused": the marker
    call("POST", "/logout?acc=" + id, {{"purge", true}});
    return id;
  }

  // One operation of a burst: any operation (kind 0-5, the first two logins), any of the
  // account's users; the answer need only be one, and a login's name the user it logged in.
  // Returns whether it was a purge that answered.
  bool racingOp(int a, unsigned kind, std::mt19937& rng) {
    const std::string& id = ids[a];
    HttpAnswer r;
    std::string what;
    int64_t user = 0;
    switch (kind) {
      case 0: {
        const auto& u = users[a][rng() % users[a].size()];
        user = u.id;
        what = "login " + std::to_string(u.id);
        r = call("POST", "/login?acc=" + id, {{"cookies", u.cookies}});
        break;
      }
      case 1:
        what = "login without cookies";
        r = call("POST", "/login?acc=" + id);
        break;
      case 2:
        what = "pause";
        r = call("POST", "/pause?acc=" + id);
        break;
      case 3:
        what = "resume";
        r = call("POST", "/resume?acc=" + id);
        break;
      case 4:
        what = "logout";
        r = call("POST", "/logout?acc=" + id, json::object());
        break;
      default:
        what = "purge";
        r = call("POST", "/logout?acc=" + id, {{"purge", true}});
        break;
    }
    const bool login = kind <= 1;
    if (r.status != 200 && !(login && r.status == 400)) {
      faults.add(id + ": racing " + what + " answered " + std::to_string(r.status) + " " + r.body);
    }
    if (user != 0 && r.status == 200 && r.json()["me"]["id"] != std::to_string(user)) {
      faults.add(id + ": racing " + what + " answered " + r.body);
    }
    return kind == 5 && r.status == 200;
  }

  // A burst of 2 to 4 operations on account a from as many threads at once. When none of them
  // is a login (the only route that makes an account), nothing may post for the account from
  // the moment a purge of it answered until the burst is over.
  void burst(int a, std::mt19937& rng) {
    release(a);
    std::vector<unsigned> kinds(2 + rng() % 3);
    for (auto& k : kinds) k = rng() % 6;
    const bool makesNone =
        std::none_of(kinds.begin(), kinds.end(), [](unsigned k) { return k <= 1; });
    Mutex mu;
    std::vector<std::string> opened;
    std::vector<std::thread> racers;
    for (unsigned k : kinds) {
      racers.emplace_back([&, k, s = rng()] {
        std::mt19937 r(s);
        if (racingOp(a, k, r) && makesNone) {
          std::string m = mark();
          MutexLock l(mu);
          opened.push_back(std::move(m));
        }
      });
    }
    for (auto& t : racers) t.join();
    if (opened.empty()) return;
    std::string closing = mark();
    MutexLock l(windowsMu);
    for (auto& from : opened) windows.push_back({ids[a], std::move(from), closing});
  }

  // The driver's own operation on its account, checked against the model, which it updates; in
  // a duel, a login of the pair's shared user (*won: whether it got the user). Returns whether it
  // was a purge.
  bool ownOp(int a, Model& m, std::mt19937& rng, bool* won = nullptr) {
    const std::string& id = ids[a];
    const unsigned pick = won ? 0 : rng() % 20;
    std::string what;
    auto fault = [&](const std::string& why) { faults.add(id + ": after " + what + ": " + why); };
    const json missingAnswer = {{"has_creds", false}, {"ok", true}};
    bool purged = false;
    bool checkChats = false;
    // A login with cookies, a logout or a purge may let the account's user go.
    if (pick < 6 || pick >= 14) release(a);
    if (pick < 6) {
      const auto& u = won ? users[a].back() : users[a][rng() % users[a].size()];
      what = std::string(won ? "duel: " : "") + "login " + std::to_string(u.id);
      const auto sent = Clock::now();
      auto r = call("POST", "/login?acc=" + id, {{"cookies", u.cookies}});
      if (r.status == 200 && r.json()["me"]["id"] == std::to_string(u.id)) {
        m = {true, true, u.id, true, std::nullopt};
        if (u.shared) {
          // The claim came between the request and its answer.
          checkAlone(a, u.id, sent, Clock::now(), what);
          hold(a, u.id);
        }
        checkChats = true;
        if (won) *won = true;
      } else if (u.shared && r.status == 400 &&
                 r.body.find("này đã được thêm vào") != std::string::npos) {
        // The other account of the pair holds the user: this login changed nothing, and the
        // model stays as the account's previous operation left it (a missing account is made
        // for the login and removed again).
        if (won) *won = false;
      } else {
        fault("answered " + std::to_string(r.status) + " " + r.body);
        m.forget();
        if (won) *won = false;
      }
    } else if (pick < 8) {
      what = "login without cookies";
      bool wasMissing = m.exists == false;
      auto r = call("POST", "/login?acc=" + id);
      if (r.status == 200) {
        if (m.creds == false || wasMissing) fault("answered 200 without a session");
        m.exists = true;
        m.creds = true;
        m.running = true;
        m.stoppedState.reset();
      } else if (r.status == 400) {
        if (m.creds == true) fault("answered 400 with a session: " + r.body);
        m.exists = true;
        m.creds = false;
        if (wasMissing) {
          m.uid = 0;
          m.running = false;
          m.stoppedState = "logged_out";
        }
      } else {
        fault("answered " + std::to_string(r.status) + " " + r.body);
        m.forget();
      }
    } else if (pick < 11) {
      what = "pause";
      auto r = call("POST", "/pause?acc=" + id);
      bool missing = r.json() == missingAnswer;
      if (r.status != 200 || (m.exists && *m.exists == missing)) {
        fault("answered " + std::to_string(r.status) + " " + r.body);
      }
      m.exists = !missing;
      if (!missing) {
        m.running = false;
        m.stoppedState = "paused";
      }
    } else if (pick < 14) {
      what = "resume";
      auto r = call("POST", "/resume?acc=" + id);
      json j = r.json();
      if (r.status != 200 || !j.is_object() || !j["has_creds"].is_boolean()) {
        fault("answered " + std::to_string(r.status) + " " + r.body);
        m.forget();
      } else {
        bool has = j["has_creds"];
        if (m.creds && m.exists == true && *m.creds != has) fault("has_creds " + j.dump());
        if (m.exists == false && has) fault("has_creds for a missing account");
        if (has) {
          m.exists = true;
          m.creds = true;
          m.running = true;
          m.stoppedState.reset();
        } else if (m.exists == true) {
          m.creds = false;
        }
      }
    } else if (pick < 17) {
      what = "logout";
      auto r = call("POST", "/logout?acc=" + id, json::object());
      bool missing = r.json() == missingAnswer;
      if (r.status != 200 || (m.exists && *m.exists == missing)) {
        fault("answered " + std::to_string(r.status) + " " + r.body);
      }
      m.exists = !missing;
      if (!missing) {
        m.creds = false;
        m.running = false;
        m.stoppedState = "logged_out";
      }
    } else {
      what = "purge";
      auto r = call("POST", "/logout?acc=" + id, {{"purge", true}});
      if (r.status != 200) fault("answered " + std::to_string(r.status) + " " + r.body);
      m = {false, false, 0, false, std::nullopt};
      purged = true;
    }
    checkNow(a, m, what);
    // A new user's store holds nothing of the one before.
    if (checkChats) checkChatsOwn(a, what);
    ++ownOps;
    purges += purged;
    return purged;
  }

  // The account as the API shows it now against what the model knows; fills in what it doesn't.
  void checkNow(int a, Model& m, const std::string& what) {
    const std::string& id = ids[a];
    auto fault = [&](const std::string& why) { faults.add(id + ": after " + what + ": " + why); };
    bool isListed = listed(id);
    const auto asked = Clock::now();
    json st = status(id);
    const auto answered = Clock::now();
    if (!st.is_object()) {
      fault("no status");
      m.forget();
      return;
    }
    if (m.exists && *m.exists != isListed) fault(isListed ? "listed" : "not listed");
    m.exists = isListed;
    if (!isListed) {
      if (fs::exists(dirOf(id))) fault("a directory without an account");
      if (st["has_creds"] != false || st["state"] != "logged_out") {
        fault("status of a missing account " + st.dump());
      }
      m.creds = false;
      m.uid = 0;
      m.running = false;
      m.stoppedState.reset();
      return;
    }
    const std::string state = st["state"];
    const bool has = st["has_creds"] == true;
    const std::string me = st["me"]["id"];
    const int64_t uid = me.empty() ? 0 : std::stoll(me);
    if (m.creds && *m.creds != has) fault("has_creds " + st.dump());
    if (m.uid && *m.uid != uid) fault("me " + st.dump() + ", expected " + std::to_string(*m.uid));
    if (m.running) {
      if (*m.running && !runningState(state)) fault("not running: " + st.dump());
      if (!*m.running && m.stoppedState && state != *m.stoppedState) {
        fault("state " + st.dump() + ", expected " + *m.stoppedState);
      }
    }
    if (runningState(state) && !has) fault("running without cookies: " + st.dump());
    if (uid != 0 && !ownsUser(a, uid)) fault("holds another account's user " + me);
    if (has && isShared(uid)) {
      checkAlone(a, uid, asked, answered, what);
      hold(a, uid);
    }
    m.creds = has;
    m.uid = uid;
    m.running = runningState(state);
    if (!*m.running) m.stoppedState = state;
  }

  bool isShared(int64_t uid) const {
    for (const auto& list : users) {
      for (const auto& u : list) {
        if (u.id == uid) return u.shared;
      }
    }
    return false;
  }

  // From now until release(a), account a surely holds the shared user uid: nothing but its own
  // driver acts on it, and no other account may take a user it holds.
  void hold(int a, int64_t uid) EXCLUDES(holdsMu) {
    MutexLock l(holdsMu);
    auto& spans = holds[uid];
    if (!spans.empty() && spans.back().acc == a && !spans.back().to) return;
    spans.push_back({a, Clock::now(), std::nullopt});
  }
  // Account a may let its user go from now on.
  void release(int a) EXCLUDES(holdsMu) {
    MutexLock l(holdsMu);
    const auto now = Clock::now();
    for (auto& [uid, spans] : holds) {
      for (auto& s : spans) {
        if (s.acc == a && !s.to) s.to = now;
      }
    }
  }
  // Account a showed the shared user uid (with cookies) at some moment between from and to: no
  // other account may surely have held it all that while.
  void checkAlone(int a, int64_t uid, Clock::time_point from, Clock::time_point to,
                  const std::string& what) EXCLUDES(holdsMu) {
    MutexLock l(holdsMu);
    for (const auto& s : holds[uid]) {
      if (s.acc != a && s.from <= from && (!s.to || *s.to >= to)) {
        faults.add(ids[a] + " and " + ids[s.acc] + " both hold user " + std::to_string(uid) + " (" +
                   what + ")");
      }
    }
  }

  // Status reads of every account of a pair all through the storm, for checkAlone.
  void monitor(std::atomic<bool>& stop) {
    while (!stop) {
      for (int a = 0; a < kAccounts && !stop; ++a) {
        const auto asked = Clock::now();
        json st = status(ids[a]);
        const auto answered = Clock::now();
        if (!st.is_object() || st["has_creds"] != true) continue;
        const std::string me = st["me"]["id"];
        if (!me.empty() && isShared(std::stoll(me))) {
          checkAlone(a, std::stoll(me), asked, answered, "a status read");
        }
      }
    }
  }

  bool ownsUser(int a, int64_t uid) const {
    for (const auto& u : users[a]) {
      if (u.id == uid) return true;
    }
    return false;
  }
  const StormUser* userById(int a, int64_t uid) const {
    for (const auto& u : users[a]) {
      if (u.id == uid) return &u;
    }
    return nullptr;
  }

  void driver(int a, unsigned seed, Clock::time_point until, Model& m) {
    std::mt19937 rng(seed);
    const bool shared = GetParam().sharedUsers;
    Duel& duel = duels[a / 2];
    const int side = a % 2;
    m = {false, false, 0, false, std::nullopt};
    std::optional<std::string> sincePurge;  // the marker after the last purge
    while (std::chrono::steady_clock::now() < until) {
      if (sincePurge) {
        // The window closes before anything acts on the id again.
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 100));
        if (fs::exists(dirOf(ids[a])))
          faults.add(ids[a] + ": the directory came back after a purge");
        if (listed(ids[a])) faults.add(ids[a] + ": listed again after a purge");
        std::string closing = mark();
        MutexLock l(windowsMu);
        windows.push_back({ids[a], *sincePurge, closing});
        sincePurge.reset();
      }
      // A duel when the partner waits for one, or now and then on this side's own account.
      if (shared && (duel.partnerWaits(side) || rng() % 6 == 0) && duel.meet(side, 300ms)) {
        bool won = false;
        ownOp(a, m, rng, &won);
        ++duels_;
        if (auto both = duel.report(side, won); both && both->first == both->second) {
          faults.add(ids[a - side] + " and " + ids[a - side + 1] + ": a duel for their user " +
                     (both->first ? "won by both" : "lost by both"));
        }
        continue;
      }
      if (rng() % 3 == 0) {
        burst(a, rng);
        m.forget();
        ++bursts;
      }
      if (ownOp(a, m, rng)) sincePurge = mark();
      // Now and then a pause, so that runs get as far as connecting, catching up and their
      // secure side before the next operation ends them.
      if (rng() % 3 == 0) {
        const auto pause = std::chrono::milliseconds(rng() % 400);
        if (shared) {
          duel.rest(side, pause);
        } else {
          std::this_thread::sleep_for(pause);
        }
      }
    }
    if (sincePurge) {
      // The last operation was a purge: the window stays open until the end's final marker.
      MutexLock l(windowsMu);
      windows.push_back({ids[a], *sincePurge, std::string()});
    }
  }

  // Messages from each user's peer into the user's chat, each naming the user it is for.
  void deliverer(std::atomic<bool>& stop) {
    std::mt19937 rng(7);
    for (int n = 0; !stop; ++n) {
      const auto& list = users[rng() % kAccounts];
      const auto& u = list[rng() % list.size()];
      auto r = sandbox.control(
          "POST", GetParam().instagram ? "/control/ig/messages" : "/control/messages",
          {{"thread", u.thread},
           {"from", u.peer},
           {"text", "cho " + std::to_string(u.id) + " #" + std::to_string(n)}});
      delivered += r.status == 200;
      std::this_thread::sleep_for(20ms);
    }
  }

  // Sends into a user's chat through the account that has the user, whatever it holds now, and
  // reads of the lists; the answers need only be of the kinds each route gives.
  void sender(std::atomic<bool>& stop, unsigned seed) {
    std::mt19937 rng(seed);
    for (int n = 0; !stop; ++n) {
      int a = rng() % kAccounts;
      const auto& u = users[a][rng() % users[a].size()];
      auto r =
          call("POST", "/send?acc=" + ids[a],
               {{"key", u.key}, {"text", "từ " + std::to_string(u.id) + " #" + std::to_string(n)}});
      sent += r.status == 200;
      if (r.status != 200 && r.status != 404 && r.status != 502) {
        faults.add(ids[a] + ": send answered " + std::to_string(r.status) + " " + r.body);
      }
      auto d = call("GET", "/dialogs?acc=" + ids[a]);
      if (d.status != 200) faults.add(ids[a] + ": dialogs answered " + std::to_string(d.status));
      auto all = call("GET", "/all");
      if (all.status != 200) faults.add("all answered " + std::to_string(all.status));
    }
  }

  // Every chat the account holds, and every message in it, is its own user's.
  void checkChatsOwn(int a, const std::string& what) {
    const std::string& id = ids[a];
    json st = status(id);
    if (!st.is_object() || !listed(id)) return;
    const std::string me = st["me"]["id"];
    const StormUser* u = me.empty() ? nullptr : userById(a, std::stoll(me));
    json dialogs = call("GET", "/dialogs?acc=" + id).json();
    for (const auto& d : dialogs) {
      const std::string key = d.value("id", "");
      if (!u || key != u->key) {
        faults.add(id + " (user " + me + ") holds chat " + key + " after " + what);
        continue;
      }
      json page = call("GET", "/messages?acc=" + id + "&limit=100&key=" + key).json();
      for (const auto& msg : page) {
        const std::string text = msg.value("text", "");
        if (text.find(" " + me + " #") == std::string::npos) {
          faults.add(id + " (user " + me + ") holds message \"" + text + "\" after " + what);
        }
      }
    }
  }

  // Waits until the account shows what the model says; a running account must connect.
  void checkSettled(int a, const Model& m) {
    const std::string& id = ids[a];
    if (m.exists == false) {
      if (listed(id) || fs::exists(dirOf(id))) faults.add(id + ": purged last, but back");
      return;
    }
    std::string want = m.running == true ? "connected" : m.stoppedState.value_or("?");
    json last;
    bool reached = eventually(
        [&] {
          last = status(id);
          return last.is_object() && last["state"] == want;
        },
        60s);
    if (!reached) faults.add(id + ": settled as " + last.dump() + ", expected " + want);
    if (m.uid && last.is_object() && last["me"]["id"] != (*m.uid ? std::to_string(*m.uid) : "")) {
      faults.add(id + ": settled as user " + last["me"]["id"].dump());
    }
  }

  SandboxProcess sandbox{"none", {"--ping-ms", "500"}};
  EventSink sink;
  TempDir data;
  std::unique_ptr<Bridge> bridge;
  std::unique_ptr<Api> api;
  std::unique_ptr<ApiServer> server;

  std::vector<std::string> ids;
  std::vector<std::vector<StormUser>> users;    // per account
  std::map<std::string, std::set<int>> owners;  // chat key -> accounts whose user it is
  Faults faults;
  std::atomic<int> markers{0};
  std::atomic<int> ownOps{0}, bursts{0}, purges{0}, delivered{0}, sent{0}, duels_{0};
  Duel duels[kAccounts / 2];

  struct Span {
    int acc;
    Clock::time_point from;
    std::optional<Clock::time_point> to;  // empty: still held
  };
  Mutex holdsMu;
  std::map<int64_t, std::vector<Span>> holds GUARDED_BY(holdsMu);  // shared user -> spans

  struct Window {
    std::string acc, from, to;  // to empty: until the final marker
  };
  Mutex windowsMu;
  std::vector<Window> windows GUARDED_BY(windowsMu);
};

TEST_P(AccountStorm, EveryAccountEndsAsItsLastOperationLeftIt) {
  const auto until = Clock::now() + kStormFor;
  std::atomic<bool> stop{false};
  std::vector<Model> models(kAccounts);
  std::vector<std::thread> drivers;
  std::random_device seeds;
  const unsigned base = seeds();
  for (int a = 0; a < kAccounts; ++a) {
    drivers.emplace_back([&, a] { driver(a, base + a, until, models[a]); });
  }
  std::thread deliver([&] { deliverer(stop); });
  std::thread send1([&] { sender(stop, base + 100); });
  std::thread send2([&] { sender(stop, base + 101); });
  std::thread watch([&] {
    if (GetParam().sharedUsers) monitor(stop);
  });
  for (auto& t : drivers) t.join();
  stop = true;
  deliver.join();
  send1.join();
  send2.join();
  watch.join();

  for (int a = 0; a < kAccounts; ++a) checkSettled(a, models[a]);
  // Still so a while later: nothing left over from the storm changes them.
  std::this_thread::sleep_for(2s);
  for (int a = 0; a < kAccounts; ++a) {
    checkNow(a, models[a], "the storm");
    checkChatsOwn(a, "the storm");
  }

  // Every event before the final marker has been delivered once the marker has.
  const std::string last = mark();
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& e : sink.events()) {
          if (e.body.find("\"" + last + "\"") != std::string::npos) return true;
        }
        return false;
      },
      30s));
  std::vector<json> events;
  std::map<std::string, size_t> markerAt;
  for (const auto& e : sink.events()) {
    json j = json::parse(e.body, nullptr, false);
    if (!j.is_object()) continue;
    const std::string acc = j.value("acc", "");
    if (acc.rfind("mark_", 0) == 0) markerAt.emplace(acc, events.size());
    events.push_back(std::move(j));
  }
  {
    MutexLock l(windowsMu);
    for (const auto& w : windows) {
      auto from = markerAt.find(w.from);
      auto to = markerAt.find(w.to.empty() ? last : w.to);
      if (from == markerAt.end() || to == markerAt.end()) {
        ADD_FAILURE() << "a marker was not delivered: " << w.from << " " << w.to;
        continue;
      }
      for (size_t i = from->second; i < to->second; ++i) {
        if (events[i].value("acc", "") == w.acc) {
          faults.add(w.acc + ": event after its purge: " + events[i].dump());
        }
      }
    }
  }
  // A message event names a chat of a user of the account that posted it.
  for (const auto& ev : events) {
    if (ev.value("type", "") != "message") continue;
    const std::string acc = ev.value("acc", "");
    const std::string chat = ev.value("chat_id", "");
    auto it = owners.find(chat);
    if (it == owners.end() ||
        std::none_of(it->second.begin(), it->second.end(), [&](int a) { return ids[a] == acc; })) {
      faults.add(acc + ": announced a message of chat " + chat);
    }
  }
  size_t announced = 0;
  for (const auto& ev : events) announced += ev.value("type", "") == "message";
  std::printf(
      "storm (%s): %d operations of the drivers (%d purges), %d bursts, %d duel logins, %d "
      "messages delivered (%zu announced), %d sent, %zu events\n",
      GetParam().name, ownOps.load(), purges.load(), bursts.load(), duels_.load(), delivered.load(),
      announced, sent.load(), events.size());
  // A storm in which nothing connected would have tested little.
  EXPECT_GT(announced, 0u);
  EXPECT_TRUE(faults.empty()) << faults.report() << "\nseed " << base;
}

INSTANTIATE_TEST_SUITE_P(Modes, AccountStorm,
                         ::testing::Values(StormMode{"Messenger", false, false},
                                           StormMode{"Instagram", true, false},
                                           StormMode{"MessengerSharedUsers", false, true},
                                           StormMode{"InstagramSharedUsers", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace account_storm
}  // namespace mx::test
