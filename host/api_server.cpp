/*
 * Carries each HTTP exchange from the key check to the written answer. serve finds the route and
 * decides which thread does the work, run builds the ApiRequest and calls Api::handle, and answer
 * writes the result as JSON. The owner calls bind, then start, and shutdown at the end.
 */
#include "host/api_server.h"

#include <charconv>

#include "base/json.h"

namespace mx {

namespace {

constexpr size_t kBodyLimit = 2u << 20;        // POST bodies past this count as {}
constexpr size_t kPayloadCap = 64u << 20;      // bodies past this are refused (413)
constexpr size_t kQuickBodyLimit = 64u << 10;  // larger bodies are decoded off the I/O thread

http::ServerOptions serverOptions() {
  http::ServerOptions o;
  o.bodyLimit = kPayloadCap;
  o.bodyKept = kBodyLimit;
  return o;
}

}  // namespace

ApiServer::ApiServer(Api& api, std::string key, Logger log)
    : api_(api),
      key_(std::move(key)),
      log_(std::move(log)),
      server_(serverOptions(), [this](std::shared_ptr<http::Exchange> ex) { serve(ex); }) {}

ApiServer::~ApiServer() { server_.shutdown(std::chrono::milliseconds(0)); }

void ApiServer::serve(const std::shared_ptr<http::Exchange>& ex) {
  http::Request& req = ex->request();
  // Comes before the route lookup, so a caller without the key gets 403 for known and unknown
  // paths alike.
  if (!keyMatches(req.headers.get("X-Internal-Key"), key_)) {
    return answer(*ex, apiError(403, "forbidden"));
  }
  const Route* route = api_.find(req.method, req.path);
  // Unknown paths count as quick, but a large body still goes to a task because decoding it takes
  // time.
  if ((!route || route->quick) && req.body.size() <= kQuickBodyLimit) {
    return answer(*ex, run(req, route));
  }
  // Holding ex keeps the request alive after serve returns.
  tasks_.run([this, ex, route] { answer(*ex, run(ex->request(), route)); });
}

ApiAnswer ApiServer::run(http::Request& req, const Route* route) {
  ApiRequest r;
  r.ctx = route && route->limit.count() > 0 ? Context::withTimeout(req.ctx, route->limit) : req.ctx;
  // Moves the fields out of the exchange's request, so the route must be found beforehand and run
  // can be called only once for each request.
  r.method = std::move(req.method);
  r.path = std::move(req.path);
  r.query = std::move(req.query);
  if (r.method == "POST") r.body = decodeBody(req.body, req.bodyCut);
  try {
    return api_.handle(r, route);
  } catch (const std::exception& e) {
    log_.error("Lỗi xử lý yêu cầu", {{"path", r.path}, {"err", e.what()}});
    // The exception's text goes to the log only; the caller gets a fixed message.
    return apiError(500, "internal error");
  }
}

void ApiServer::answer(http::Exchange& ex, ApiAnswer a) {
  std::string body = a.text.empty() ? dumpJSON(a.body) : std::move(a.text);
  body += '\n';
  ex.answer(a.status, "application/json; charset=utf-8", std::move(body));
}

Outcome ApiServer::bind(const std::string& port) {
  int p = 0;
  auto r = std::from_chars(port.data(), port.data() + port.size(), p);
  // The whole text must be a number: "80x" stops early and fails the pointer test, while "70000"
  // parses but is out of range.
  if (r.ec != std::errc() || r.ptr != port.data() + port.size() || p < 0 || p > 65535) {
    return Error("invalid port " + port);
  }
  return server_.listen("127.0.0.1", static_cast<uint16_t>(p));
}

void ApiServer::start() { server_.start(); }

bool ApiServer::shutdown(std::chrono::milliseconds deadline) { return server_.shutdown(deadline); }

}  // namespace mx
