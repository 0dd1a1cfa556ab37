/*
 * Starts the sandbox and bridge programs as child processes, waits until they answer over loopback
 * HTTP, and sends them requests for end-to-end tests. Both start loops try up to three ports and
 * leave the outcome in ok_, which a test must check before going on. Requests go through httpCall,
 * which opens a new client each time and reports a failed exchange as status 0. The bridge's
 * answers, and at its end the events its sink received, are also handed to the API recording.
 */
#include "tests/support/harness.h"

#include <httplib.h>

#include <sstream>

#include "tests/support/api_record.h"

namespace mx::test {

bool running(ChildProcess& p) { return !p.wait(std::chrono::milliseconds(0)).has_value(); }

// A child that has already exited gets no stop request; its own status is returned. If even the
// kill yields no status within 10 seconds, the result is -1.
int stopProcess(ChildProcess& p, std::chrono::milliseconds grace) {
  if (auto st = p.wait(std::chrono::milliseconds(0))) return *st;
  p.requestStop();
  if (auto st = p.wait(grace)) return *st;
  p.kill();
  return p.wait(std::chrono::seconds(10)).value_or(-1);
}

// With exceptions off, the empty body of an unanswered call also gives a discarded value instead
// of throwing.
nlohmann::json HttpAnswer::json() const { return nlohmann::json::parse(body, nullptr, false); }

HttpAnswer httpCall(int port, const std::string& method, const std::string& path,
                    const std::string& body, const std::map<std::string, std::string>& headers) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_connection_timeout(std::chrono::seconds(2));
  cli.set_read_timeout(std::chrono::seconds(30));
  httplib::Headers h;
  for (const auto& [k, v] : headers) h.emplace(k, v);
  httplib::Result r{nullptr, httplib::Error::Unknown};
  if (method == "GET") {
    r = cli.Get(path, h);
  } else if (method == "DELETE") {
    r = cli.Delete(path, h);
  } else {
    // Any method other than GET and DELETE is sent as a POST; those two leave the body out.
    r = cli.Post(path, h, body, "application/json");
  }
  HttpAnswer a;
  if (r) {
    a.status = r->status;
    a.body = r->body;
  }
  return a;
}

SandboxProcess::SandboxProcess(const std::string& seed, std::vector<std::string> extra) {
  for (int attempt = 0; attempt < 3 && !ok_; ++attempt) {
    port_ = freeLoopbackPort();
    std::vector<std::string> args{"--port", std::to_string(port_), "--seed", seed};
    args.insert(args.end(), extra.begin(), extra.end());
    // The end of its input stops it: the stop request on Windows (stopProcess).
    proc_ = std::make_unique<ChildProcess>(
        MX_SANDBOX_BIN, args, std::map<std::string, std::string>{{"EXIT_ON_STDIN_EOF", "1"}});
    // The port may have been taken meanwhile by another test's server, which would answer in
    // its place: only an answer after our own process says it listens counts.
    ok_ = eventually([&] {
      if (!running(*proc_)) return true;  // exited: the port was taken meanwhile
      return proc_->stderrText().find("mxsandbox listening on") != std::string::npos &&
             httpCall(port_, "GET", "/control/health").status == 200;
    });
    // The poll also ends with true when the process has exited, so this second look decides: an
    // exited child makes ok_ false and the next attempt takes a new port.
    ok_ = ok_ && running(*proc_);
  }
}

HttpAnswer SandboxProcess::control(const std::string& method, const std::string& path,
                                   const nlohmann::json& body) const {
  // A null body is sent as an empty string, since dump() would turn it into the text "null".
  return httpCall(port_, method, path, body.is_null() ? std::string() : body.dump());
}

SandboxProcess::Account SandboxProcess::newAccount(const std::string& name) {
  Account a;
  auto u = control("POST", "/control/users", {{"name", name}}).json();
  auto p =
      control("POST", "/control/users", {{"name", "Bạn của " + name}, {"login", false}}).json();
  // On failure the ids stay 0 and the cookies empty, which is how a caller can tell.
  if (u.is_discarded() || p.is_discarded() || !u.contains("id") || !p.contains("id")) return a;
  a.user = u["id"].get<int64_t>();
  a.peer = p["id"].get<int64_t>();
  control("POST", "/control/contacts", {{"user", a.user}, {"contact", a.peer}});
  auto t = control("POST", "/control/threads",
                   {{"type", 1}, {"name", "Bạn của " + name}, {"participants", {a.user, a.peer}}})
               .json();
  if (!t.is_discarded() && t.contains("key")) a.thread = t["key"].get<int64_t>();
  std::string header = u["cookies"].get<std::string>();
  std::stringstream ss(header);
  std::string piece;
  while (std::getline(ss, piece, ';')) {
    while (!piece.empty() && piece.front() == ' ') piece.erase(0, 1);
    // Splits at the first '=', so "a=1; b=2=3" gives a as "1" and b as "2=3"; a piece without '='
    // is dropped.
    auto eq = piece.find('=');
    if (eq != std::string::npos) a.cookies[piece.substr(0, eq)] = piece.substr(eq + 1);
  }
  return a;
}

BridgeProcess::BridgeProcess(const SandboxProcess& sandbox, const EventSink& sink,
                             std::map<std::string, std::string> extraEnv, std::string key)
    : sink_(sink), key_(std::move(key)) {
  env_ = {{"INTERNAL_KEY", key_},
          {"DATA_DIR", data_.path().string()},
          {"EVENT_URL", sink.url()},
          {"MX_SERVICE_URL", sandbox.url()},
          {"LOG_LEVEL", "debug"},
          // The end of its input stops it: the stop request on Windows (stopProcess).
          {"EXIT_ON_STDIN_EOF", "1"}};
  // Extra values replace the defaults above, but call() keeps sending key_, so choose another key
  // through the key parameter, not through INTERNAL_KEY here.
  for (const auto& [k, v] : extraEnv) env_[k] = v;
  start();
}

BridgeProcess::~BridgeProcess() { recordEvents(sink_.events()); }

int BridgeProcess::restart(const std::function<void()>& whileStopped) {
  int code = stopProcess(*proc_);
  // start() loops only while ok_ is false; without this reset it would start nothing.
  ok_ = false;
  if (whileStopped) whileStopped();
  start();
  return code;
}

void BridgeProcess::start() {
  for (int attempt = 0; attempt < 3 && !ok_; ++attempt) {
    port_ = freeLoopbackPort();
    auto env = env_;
    env["MESSENGER_PORT"] = std::to_string(port_);
    proc_ = std::make_unique<ChildProcess>(MX_BRIDGE_BIN, std::vector<std::string>{}, env);
    // As for the sandbox: another test's service may hold the port, so where the log level
    // shows it, our own process's line saying it listens there must come first.
    const std::string level = env.count("LOG_LEVEL") ? env["LOG_LEVEL"] : "";
    // At another level, such as "warn", the line is not waited for and the /status answer alone
    // counts.
    const bool logsStart = level.empty() || level == "trace" || level == "debug" || level == "info";
    const std::string listening = "đang chạy addr=127.0.0.1:" + std::to_string(port_);
    ok_ = eventually([&] {
      if (!running(*proc_)) return true;
      if (logsStart && proc_->stderrText().find(listening) == std::string::npos) return false;
      // This goes through call(), so answered probes are recorded too.
      return call("GET", "/status").status == 200;
    });
    ok_ = ok_ && running(*proc_);
  }
}

HttpAnswer BridgeProcess::call(const std::string& method, const std::string& path,
                               const std::string& body) const {
  HttpAnswer a = httpCall(port_, method, path, body, {{"X-Internal-Key", key_}});
  if (a.status != 0) recordAnswer(method, path, a.status, a.body);
  return a;
}

}  // namespace mx::test
