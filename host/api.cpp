#include "host/api.h"

#include <charconv>
#include <cmath>

#include "account/account.h"
#include "host/account_routes.h"
#include "host/bridge.h"

namespace mx {

ApiAnswer apiError(int status, std::string_view msg) {
  return ApiAnswer{status, nlohmann::json{{"error", std::string(msg)}}};
}

std::string ApiRequest::queryParam(const std::string& name) const {
  auto it = query.find(name);
  return it == query.end() ? std::string() : it->second;
}

std::string str(const nlohmann::json& body, const std::string& key) {
  if (!body.is_object()) return {};
  auto it = body.find(key);
  if (it == body.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) {
    return it->is_number_unsigned() ? std::to_string(it->get<uint64_t>())
                                    : std::to_string(it->get<int64_t>());
  }
  if (it->is_number_float()) {
    double d = it->get<double>();
    if (!std::isfinite(d)) return {};
    char buf[400];  // shortest text that reads back the same, never with an exponent
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    return std::string(buf, r.ptr);
  }
  return {};
}

bool keyMatches(std::string_view presented, std::string_view expected) {
  // Time depends only on the expected key's length, never on where the texts differ.
  unsigned diff = presented.size() != expected.size();
  for (size_t i = 0; i < expected.size(); ++i) {
    unsigned char p = i < presented.size() ? presented[i] : 0;
    diff |= p ^ static_cast<unsigned char>(expected[i]);
  }
  return diff == 0 && !expected.empty();
}

namespace {

// Bodies nested deeper than this are refused: copying or destroying such a value recurses once
// per level.
constexpr int kMaxBodyDepth = 256;

bool nestedTooDeep(std::string_view raw) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxBodyDepth) return true;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return false;
}

}  // namespace

nlohmann::json decodeBody(std::string_view raw, bool overLimit) {
  if (overLimit || nestedTooDeep(raw)) return nlohmann::json::object();
  auto j = nlohmann::json::parse(raw, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return nlohmann::json::object();
  return j;
}

Api::Api(Bridge& b) : b_(b) { addAccountRoutes(routes_); }

ApiAnswer Api::all() {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& a : b_.list()) {
    auto st = a->Status();
    out[a->ID] = {{"state", st["state"]}, {"name", st["me"]["name"]}, {"error", st["error"]}};
  }
  return {200, out};
}

ApiAnswer Api::mine(const ApiRequest& req) {
  nlohmann::json out = nlohmann::json::object();
  std::string uid = req.queryParam("uid");
  if (!validAccountId(uid)) return {200, out};
  std::string sub = uid + "_s";
  for (const auto& a : b_.list()) {
    if (a->ID == uid || a->ID.compare(0, sub.size(), sub) == 0) out[a->ID] = a->Status();
  }
  return {200, out};
}

ApiAnswer Api::handle(const ApiRequest& req) {
  if (req.path == "/all") return all();
  if (req.path == "/mine") return mine(req);

  std::string id = req.queryParam("acc");
  if (id.empty()) id = str(req.body, "acc");
  if (id.empty()) id = "admin";
  if (!validAccountId(id)) return apiError(400, "Nick không hợp lệ");

  std::string route = req.method + " " + req.path;
  if (auto missing = missingAccountAnswer(route)) {
    if (!b_.get(id, false)) return {200, *missing};
  }
  auto it = routes_.find(route);
  auto acc = b_.get(id, it != routes_.end() && route == "POST /login");
  if (!acc) return apiError(404, "Không tìm thấy nick Messenger");
  if (it == routes_.end()) return apiError(404, "not found");
  return it->second(req, acc);
}

}  // namespace mx
