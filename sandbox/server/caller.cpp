#include "sandbox/server/caller.h"

#include <cctype>

#include "sandbox/server/input.h"

namespace mx::sandbox {
namespace {

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Splits at semicolons, then at the first equals sign, so "a=1; b=x=y; c; =z" yields a as "1" and
// b as "x=y". Pieces without a name or an equals sign are skipped, and a repeated name keeps its
// last value.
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

}  // namespace

Caller callerOf(const http::Request& req) {
  Caller c;
  c.cookies = parseCookieHeader(std::string(req.headers.get("Cookie")));
  std::string_view platform = req.headers.get("X-Mx-Platform");
  c.platform = platform.empty() ? Platform::kMessenger : parsePlatform(platform);
  c.clientId = std::string(req.headers.get("X-Mx-Client"));
  // The index operator adds an empty c_user entry when the cookie is absent, so the map handed on
  // has that key either way.
  c.claimedUser = parseInt64(c.cookies["c_user"]).value_or(0);
  return c;
}

json errorBody(const std::string& kind, const std::string& message, int64_t code,
               const std::string& url) {
  json e = {{"kind", kind}, {"message", message}};
  // A zero code and an empty url are left out of the body rather than sent as empty fields.
  if (code) e["code"] = code;
  if (!url.empty()) e["url"] = url;
  return {{"error", e}};
}

bool playFault(World& w, FaultOp op, int64_t user, http::Exchange& ex) {
  auto f = w.takeFault(op, user);
  if (!f) return false;
  if (f->kind == FaultKind::kSlow) {
    // A slow fault that sleeps to its end returns false, so the route goes on to its normal
    // answer; an interrupted sleep completes the exchange with a 503.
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
  // Service errors travel in the body of a 200 answer; of the kinds that get this far, rate
  // limiting alone changes the HTTP status.
  answer(ex, f->kind == FaultKind::kRateLimited ? 429 : 200,
         errorBody(faultKindName(f->kind), msg, f->code, f->url));
  return true;
}

json parseBody(const http::Request& req) {
  if (req.body.empty()) return json::object();
  json j = parseJsonBody(req.body);
  if (j.is_discarded() || !j.is_object()) throw std::invalid_argument("body is not a JSON object");
  return j;
}

}  // namespace mx::sandbox
