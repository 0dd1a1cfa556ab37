// Loopback throughput of the sandbox Messenger client against a running mxsandbox:
//   build/mxsandbox --port 8015 &  build/bench/sandbox_bench
// (MX_SERVICE_URL overrides the address). Measures sync tables per second that one live
// connection carries from the sandbox's push to the handler call, and one task round trip.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/http_client.h"
#include "base/mutex.h"
#include "clients/sandbox/sandbox_messenger.h"

namespace {

using nlohmann::json;

// A variable that is set but empty counts as unset.
std::string baseUrl() {
  const char* v = std::getenv("MX_SERVICE_URL");
  return v && *v ? v : mx::kDefaultServiceUrl;
}

// Posts body as JSON to a control path of the sandbox. A failed request or a status other than 200
// gives a null value, which newAccount checks for; a body that isn't JSON gives a discarded value
// instead of an exception. The one static client serves every call.
json control(const std::string& path, const json& body) {
  static mx::HttpClient http;
  mx::HttpRequest r;
  r.method = "POST";
  r.url = baseUrl() + path;
  r.body = body.dump();
  r.headers.emplace_back("Content-Type", "application/json");
  auto res = http.send(mx::Context::background(), r);
  if (!res.ok() || res->status != 200) return nullptr;
  return json::parse(res->body, nullptr, false);
}

struct Account {
  int64_t user = 0, peer = 0, thread = 0;
  std::map<std::string, std::string> cookies;
};

// Creates two users, makes the peer a contact and opens a thread between them; the later calls
// need the ids from the first two. When either user can't be created, user stays 0, which
// loggedInClient takes as the sign to skip the benchmark. The xs cookie is built from the id, so
// user 42 gets "xs-42-sandbox".
Account newAccount() {
  Account a;
  auto u = control("/control/users", {{"name", "Bench"}});
  auto p = control("/control/users", {{"name", "Peer"}, {"login", false}});
  if (u.is_null() || p.is_null()) return a;
  a.user = u["id"];
  a.peer = p["id"];
  control("/control/contacts", {{"user", a.user}, {"contact", a.peer}});
  a.thread = control("/control/threads", {{"participants", {a.user, a.peer}}})["key"];
  a.cookies = {{"c_user", std::to_string(a.user)},
               {"xs", "xs-" + std::to_string(a.user) + "-sandbox"},
               {"datr", "sandbox-datr"}};
  return a;
}

// Shared by the event handler, which counts and notifies, and the benchmark loop, which waits. The
// number passed to waitFor is a total since the start, not an increase, and the loop around the
// wait covers wakeups that come before the total is reached.
struct Counter {
  mx::Mutex mu;
  mx::CondVar cv;
  int64_t tables GUARDED_BY(mu) = 0;
  bool connected GUARDED_BY(mu) = false;
  void waitFor(int64_t n) {
    mx::MutexLock l(mu);
    while (tables < n) cv.wait(mu);
  }
};

// A client of a fresh sandbox user with its inbox loaded; null (and the benchmark skipped) when
// the sandbox can't be reached.
std::shared_ptr<mx::MessengerClient> loggedInClient(benchmark::State& state, const Account& a,
                                                    const mx::ContextPtr& ctx) {
  if (a.user == 0) {
    state.SkipWithError("no mxsandbox at MX_SERVICE_URL");
    return nullptr;
  }
  auto cli = mx::makeSandboxMessengerFactory(baseUrl())->create(
      mx::makeCookies(a.cookies, "", false), mx::Logger(mx::LogLevel::kWarn));
  if (auto page = cli->loadInbox(ctx); !page.ok()) {
    state.SkipWithError(("inbox load failed: " + page.error().text()).c_str());
    return nullptr;
  }
  return cli;
}

void BM_LivePushToHandler(benchmark::State& state) {
  Account a = newAccount();
  auto ctx = mx::Context::background();
  auto cli = loggedInClient(state, a, ctx);
  if (!cli) return;
  Counter c;
  cli->setEventHandler([&c](const mx::ContextPtr&, const mx::MetaEvent& ev) {
    mx::MutexLock l(c.mu);
    // Other events wake the waiter too, but only tables move the count.
    if (std::holds_alternative<mx::MetaTable>(ev)) ++c.tables;
    c.cv.notifyAll();
  });
  (void)cli->connect(ctx);
  (void)cli->waitUntilCanSend(ctx, std::chrono::seconds(10));
  const int64_t burst = state.range(0);
  int64_t total = 0;
  for (auto _ : state) {
    control("/control/messages/burst",
            {{"thread", a.thread}, {"from", a.peer}, {"count", burst}, {"text", "tải"}});
    // The count is never reset, so the target grows with it: 1000, 2000, 3000 for bursts of 1000.
    total += burst;
    c.waitFor(total);
  }
  state.SetItemsProcessed(total);
  // The handler refers to c, which is declared after cli and so destroyed before it; the handler
  // is emptied while c still exists.
  cli->setEventHandler({});
  cli->disconnect();
}
// Real time, because the loop mostly sleeps in waitFor and its CPU time would miss the delivery
// being measured.
BENCHMARK(BM_LivePushToHandler)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_TaskRoundTrip(benchmark::State& state) {
  Account a = newAccount();
  auto ctx = mx::Context::background();
  auto cli = loggedInClient(state, a, ctx);
  if (!cli) return;
  const bool send = state.range(0) == 1;
  for (auto _ : state) {
    // Built anew in each pass since a send carries a new offline threading id; this small cost is
    // part of the measured time.
    std::vector<mx::MessengerTask> tasks;
    if (send) {
      mx::SendMessageTask s;
      s.threadId = a.thread;
      s.offlineThreadingId = mx::newOfflineThreadingId();
      s.text = "xin chào";
      tasks = {s, mx::ThreadMarkReadTask{a.thread, 1, 1}};
    } else {
      tasks = {mx::GetContactTask{a.peer}};
    }
    auto r = cli->executeTasks(ctx, tasks);
    if (!r.ok()) {
      state.SkipWithError(r.error().text().c_str());
      // SkipWithError doesn't end the loop by itself.
      break;
    }
  }
}
// 1: a send with its mark-read (as a text send does); 0: a get-contact.
BENCHMARK(BM_TaskRoundTrip)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
