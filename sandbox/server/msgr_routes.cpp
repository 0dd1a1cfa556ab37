// The Messenger protocol side of mxsandbox: inbox, live stream, tasks, thread pages, uploads,
// device registration, and placeholder media.
#include <cctype>

#include "sandbox/server/input.h"
#include "sandbox/server/live_streams.h"
#include "sandbox/server/routes.h"
#include "sandbox/server/world.h"

namespace mx::sandbox {
namespace {

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::map<std::string, std::string> parseCookieHeader(const std::string& h) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  while (pos <= h.size()) {
    size_t end = h.find(';', pos);
    if (end == std::string::npos) end = h.size();
    std::string piece = trim(std::string_view(h).substr(pos, end - pos));
    auto eq = piece.find('=');
    if (eq != std::string::npos && eq > 0)
      out[trim(piece.substr(0, eq))] = trim(piece.substr(eq + 1));
    pos = end + 1;
  }
  return out;
}

// The caller as the request presents itself.
struct Caller {
  std::map<std::string, std::string> cookies;
  std::optional<Platform> platform;  // nullopt: a name no person's cookies are for
  std::string clientId;
  int64_t claimedUser = 0;
};

Caller callerOf(const http::Request& req) {
  Caller c;
  c.cookies = parseCookieHeader(std::string(req.headers.get("Cookie")));
  std::string_view platform = req.headers.get("X-Mx-Platform");
  c.platform = platform.empty() ? Platform::kMessenger : parsePlatform(platform);
  c.clientId = std::string(req.headers.get("X-Mx-Client"));
  c.claimedUser = parseInt64(c.cookies["c_user"]).value_or(0);
  return c;
}

json errorBody(const std::string& kind, const std::string& message, int64_t code = 0,
               const std::string& url = {}) {
  json e = {{"kind", kind}, {"message", message}};
  if (code) e["code"] = code;
  if (!url.empty()) e["url"] = url;
  return {{"error", e}};
}

const char* defaultMessage(FaultKind kind) {
  switch (kind) {
    case FaultKind::kTokenInvalid:
      return "the access token is no longer valid";
    case FaultKind::kNotLoggedIn:
      return "the page's user id is 0";
    case FaultKind::kCheckpoint:
      return "checkpoint required";
    case FaultKind::kSuspended:
      return "account suspended";
    case FaultKind::kConsent:
      return "consent required";
    case FaultKind::kRateLimited:
      return "rate limited";
    case FaultKind::kServiceCode:
      return "service error";
    default:
      return "service failure";
  }
}

// Plays a scripted fault for op. True when the answer is complete.
// Runs on a request task: a slow fault sleeps there.
bool playFault(World& w, FaultOp op, int64_t user, http::Exchange& ex) {
  auto f = w.takeFault(op, user);
  if (!f) return false;
  if (f->kind == FaultKind::kSlow) {
    if (!w.sleepMs(f->delayMs, ex.request().ctx)) {
      answer(ex, 503, errorBody("error", "shutting down"));
      return true;
    }
    return false;
  }
  if (f->kind == FaultKind::kHttpStatus) {
    ex.answer(static_cast<int>(f->code), "text/html",
              "<html><body>error " + std::to_string(f->code) + "</body></html>");
    return true;
  }
  if (f->kind == FaultKind::kRefuse) {
    // The status line and headers go out, then the connection breaks. (Closing before any
    // byte would not do: an HTTP client retries that on a fresh connection.)
    if (ex.startStream(200, "application/json")) ex.drop();
    return true;
  }
  if (f->kind == FaultKind::kMalformed) {
    ex.answer(200, "application/json",
              R"({"cursor":"sb:1","table":{"insertMessage":[{"thread_key":)");
    return true;
  }
  std::string msg = f->message.empty() ? defaultMessage(f->kind) : f->message;
  answer(ex, f->kind == FaultKind::kRateLimited ? 429 : 200,
         errorBody(faultKindName(f->kind), msg, f->code, f->url));
  return true;
}

json parseBody(const http::Request& req) {
  if (req.body.empty()) return json::object();
  json j = json::parse(req.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) throw std::invalid_argument("body is not a JSON object");
  return j;
}

// Runs fn(user) for an authenticated caller; answers faults, auth failures and bad input.
template <class F>
void authed(World& w, FaultOp op, http::Exchange& ex, F fn) {
  Caller c = callerOf(ex.request());
  if (playFault(w, op, c.claimedUser, ex)) return;
  auto auth = w.authenticate(c.cookies, c.platform);
  if (!auth.error.is_null()) {
    answer(ex, 200, {{"error", auth.error}});
    return;
  }
  try {
    fn(auth.user, c);
  } catch (const std::exception& e) {
    answer(ex, 400, errorBody("bad_request", e.what()));
  }
}

// A 1x1 PNG for every media URL.
const unsigned char kPixel[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
    0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
    0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78,
    0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x01, 0xff, 0x89, 0x99,
    0x3d, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

}  // namespace

void addMessengerRoutes(Router& r, World& w, LiveStreams& live) {
  using Runs = Router::Runs;
  r.add("POST", "/msgr/inbox", Runs::kAsTask, [&w](const ExchangePtr& ex) {
    authed(w, FaultOp::kInbox, *ex, [&](int64_t user, const Caller& c) {
      json page = w.inbox(user);
      page["set_cookies"] = w.cookieUpdates(user, c.cookies);
      answer(*ex, 200, page);
    });
  });

  r.add("POST", "/msgr/threads", Runs::kAsTask, [&w](const ExchangePtr& ex) {
    authed(w, FaultOp::kThreads, *ex, [&](int64_t user, const Caller&) {
      json body = parseBody(ex->request());
      answer(*ex, 200, w.olderThreads(user, body.value("before", json::object())));
    });
  });

  r.add("POST", "/msgr/tasks", Runs::kAsTask, [&w](const ExchangePtr& ex) {
    authed(w, FaultOp::kTasks, *ex, [&](int64_t user, const Caller& c) {
      json body = parseBody(ex->request());
      auto tasks = body.find("tasks");
      if (tasks == body.end() || !tasks->is_array() || tasks->empty()) {
        throw std::invalid_argument("\"tasks\" must be a non-empty list");
      }
      for (const auto& t : *tasks) {
        if (!t.is_object() || !t.contains("type")) {
          throw std::invalid_argument("every task needs a \"type\"");
        }
      }
      json out = w.runTasks(user, c.clientId, *tasks);
      bool bad = out.contains("error") && out["error"].value("kind", "") == "bad_request";
      answer(*ex, bad ? 400 : 200, out);
    });
  });

  r.add("POST", "/msgr/upload", Runs::kAsTask, [&w](const ExchangePtr& ex) {
    authed(w, FaultOp::kUpload, *ex, [&](int64_t user, const Caller&) {
      const http::Request& req = ex->request();
      std::string name(req.queryParam("name")), mime(req.queryParam("mime"));
      if (name.empty() || mime.empty() || !req.query.count("thread")) {
        throw std::invalid_argument("upload needs thread, name and mime parameters");
      }
      auto thread = parseInt64(req.queryParam("thread"));
      if (!thread || *thread <= 0) throw BadInput("thread must be a thread key");
      if (req.body.empty()) throw std::invalid_argument("empty upload");
      answer(*ex, 200, w.upload(user, *thread, name, mime, req.body.size()));
    });
  });

  r.add("POST", "/msgr/e2ee/register", Runs::kAsTask, [&w](const ExchangePtr& ex) {
    authed(w, FaultOp::kRegister, *ex, [&](int64_t user, const Caller&) {
      json body = parseBody(ex->request());
      if (intOr(body, "user_id", 0) != user) {
        throw std::invalid_argument("user_id does not match the cookies");
      }
      answer(*ex, 200, w.registerDevice(user));
    });
  });

  // The long-lived NDJSON stream: this task only opens it; LiveStreams writes it from then on.
  r.add("GET", "/msgr/live", Runs::kAsTask, [&w, &live](const ExchangePtr& ex) {
    Caller c = callerOf(ex->request());
    if (playFault(w, FaultOp::kLive, c.claimedUser, *ex)) return;
    auto auth = w.authenticate(c.cookies, c.platform);
    if (!auth.error.is_null()) {
      answer(*ex, 200, {{"error", auth.error}});
      return;
    }
    auto conn = w.openLive(auth.user, c.clientId, std::string(ex->request().queryParam("cursor")));
    if (!conn) {
      answer(*ex, 200,
             {{"error",
               {{"kind", "snapshot_needed"},
                {"message", "the cursor is older than the frames kept; load a snapshot"}}}});
      return;
    }
    if (!ex->startStream(200, "application/x-ndjson")) {
      w.closeLive(conn);
      return;
    }
    live.add(std::move(conn), ex);
  });

  r.addPrefix("GET", "/media/", Runs::kInline, [](const ExchangePtr& ex) {
    ex->answer(200, "image/png", std::string(reinterpret_cast<const char*>(kPixel), sizeof kPixel));
  });
}

}  // namespace mx::sandbox
