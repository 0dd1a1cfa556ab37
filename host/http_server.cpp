#include "host/http_server.h"

#include <httplib.h>

#include <charconv>
#include <future>

#include "base/json.h"
#include "base/net.h"
#include "host/api.h"

namespace mx {

namespace {

constexpr size_t kBodyLimit = 2u << 20;  // 2 MiB
constexpr size_t kWorkers = 64;          // one per connection; a host keeps several open
constexpr size_t kPayloadCap = 64u << 20;

// The body as far as the API reads it: at most kBodyLimit + 1 bytes are kept (more means "over
// the limit"); the rest is drained. Multipart bodies are no JSON and read as empty.
std::string readBody(const httplib::Request& req, const httplib::ContentReader& reader) {
  std::string raw;
  if (req.is_multipart_form_data()) {
    reader([](const httplib::MultipartFormData&) { return true; },
           [](const char*, size_t) { return true; });
    return raw;
  }
  reader([&](const char* data, size_t len) {
    if (raw.size() <= kBodyLimit) raw.append(data, std::min(len, kBodyLimit + 1 - raw.size()));
    return true;
  });
  return raw;
}

void writeAnswer(httplib::Response& res, const ApiAnswer& a) {
  res.status = a.status;
  res.set_content(dumpJSON(a.body) + "\n", "application/json; charset=utf-8");
}

}  // namespace

HttpServer::HttpServer(Api& api, std::string key, Logger log)
    : api_(api),
      key_(std::move(key)),
      log_(std::move(log)),
      srv_(std::make_unique<httplib::Server>()) {
  srv_->new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  srv_->set_tcp_nodelay(true);
  // The library's default shares the port with any other listener (SO_REUSEPORT).
  srv_->set_socket_options([](int s) { setExclusiveListenerOptions(s); });
  srv_->set_keep_alive_max_count(1'000'000);
  // An idle keep-alive connection holds a worker this long and, as the library's wait for the
  // next request doesn't notice stop(), delays shutdown as much: keep it short. Reconnecting
  // on loopback is cheap.
  srv_->set_keep_alive_timeout(1);
  srv_->set_read_timeout(10, 0);     // limit for reading a request
  srv_->set_write_timeout(3600, 0);  // answers are never cut short
  // Bounds what any request may make the server buffer; POST bodies past kBodyLimit are read
  // and ignored, past this one refused.
  srv_->set_payload_max_length(kPayloadCap);
  install();
}

HttpServer::~HttpServer() {
  // joined_ first: once it exists, thread_ belongs to the task joining it.
  if (!joined_.valid() && thread_.joinable()) shutdown(std::chrono::milliseconds(0));
  if (joined_.valid()) joined_.wait();
}

void HttpServer::install() {
  auto serve = [this](const httplib::Request& req, httplib::Response& res,
                      const httplib::ContentReader* reader) {
    // Read even when refused, so the connection stays usable.
    std::string raw = reader ? readBody(req, *reader) : std::string();
    if (!keyMatches(req.get_header_value("X-Internal-Key"), key_)) {
      writeAnswer(res, apiError(403, "forbidden"));
      return;
    }
    ApiRequest r;
    r.ctx = Context::withCancel(life_);
    r.method = req.method;
    r.path = req.path;
    r.query.insert(req.params.begin(), req.params.end());
    if (reader) r.body = decodeBody(raw, raw.size() > kBodyLimit);
    try {
      writeAnswer(res, api_.handle(r));
    } catch (const std::exception& e) {
      log_.error("Lỗi xử lý yêu cầu", {{"path", req.path}, {"err", e.what()}});
      writeAnswer(res, apiError(500, "internal error"));
    }
  };
  const char* any = R"(.*)";
  auto plain = [serve](const httplib::Request& q, httplib::Response& s) { serve(q, s, nullptr); };
  auto withBody = [serve](const httplib::Request& q, httplib::Response& s,
                          const httplib::ContentReader& reader) { serve(q, s, &reader); };
  srv_->Get(any, plain);
  srv_->Post(any, withBody);
  srv_->Put(any, plain);
  srv_->Patch(any, plain);
  srv_->Delete(any, plain);
  srv_->Options(any, plain);
}

Outcome HttpServer::bind(const std::string& port) {
  int p = 0;
  auto r = std::from_chars(port.data(), port.data() + port.size(), p);
  if (r.ec != std::errc() || r.ptr != port.data() + port.size() || p < 0 || p > 65535) {
    return Error("invalid port " + port);
  }
  if (p == 0) {
    port_ = srv_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return Error("bind 127.0.0.1:0 failed");
    return Outcome();
  }
  if (!srv_->bind_to_port("127.0.0.1", p)) {
    return Error("listen tcp 127.0.0.1:" + port + ": " + std::strerror(errno));
  }
  port_ = p;
  return Outcome();
}

void HttpServer::start() {
  thread_ = std::thread([this] {
    srv_->listen_after_bind();
    ended_ = true;
  });
  // stop() is ignored until the server runs: a stop signal that is already pending must find
  // it running.
  while (!srv_->is_running() && !ended_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

bool HttpServer::shutdown(std::chrono::milliseconds deadline) {
  if (joined_.valid() || !thread_.joinable()) return true;
  // stop() returns at once; the listen thread then waits for the workers to finish.
  srv_->stop();
  joined_ = std::async(std::launch::async, [this] { thread_.join(); });
  if (joined_.wait_for(deadline) == std::future_status::ready) return true;
  // Requests still running are cancelled through their contexts.
  life_->cancel();
  return false;
}

}  // namespace mx
