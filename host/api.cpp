/*
 * Takes a request from raw body to answer. decodeBody turns the bytes into a JSON object, find
 * picks the route, and handle selects the account the route acts on and calls its handler. The
 * route table is fixed when Api is built, and accounts live in the Bridge, so the only thing
 * handle writes to is the request itself. Refusals along the way become ordinary error answers
 * rather than exceptions.
 */
#include "host/api.h"

#include <simdjson.h>

#include <charconv>
#include <cmath>

#include "account/account.h"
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
    // Unsigned values need their own branch: 18446744073709551615 read as int64_t would print as
    // -1.
    return it->is_number_unsigned() ? std::to_string(it->get<uint64_t>())
                                    : std::to_string(it->get<int64_t>());
  }
  if (it->is_number_float()) {
    double d = it->get<double>();
    if (!std::isfinite(d)) return {};
    // Fixed notation can be long: 1e308 has 309 digits and 5e-324 takes 326 characters, so 400 are
    // enough.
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
    // Zero stands in for bytes past the end of a short key; the length test above has already made
    // diff nonzero in that case.
    unsigned char p = i < presented.size() ? presented[i] : 0;
    diff |= p ^ static_cast<unsigned char>(expected[i]);
  }
  // Without the second test an empty configured key would match an empty presented one.
  return diff == 0 && !expected.empty();
}

namespace {

// Bodies nested deeper than this are refused: copying or destroying such a value recurses once
// per level.
constexpr int kMaxBodyDepth = 256;

// Runs over the raw text before parsing, so a deep value is never built. Brackets inside strings
// don't count; 256 open levels pass and the 257th is refused.
bool nestedTooDeep(std::string_view raw) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (inString) {
      if (c == '\\') {
        // Skips the escaped character, so that \" doesn't end the string.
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

namespace {

// The JSON value of a parsed element.
nlohmann::json fromElement(simdjson::dom::element e) {
  using simdjson::dom::element_type;
  switch (e.type()) {
    case element_type::OBJECT: {
      nlohmann::json out = nlohmann::json::object();
      // A repeated key keeps its last value.
      for (auto [k, v] : simdjson::dom::object(e)) out[std::string(k)] = fromElement(v);
      return out;
    }
    case element_type::ARRAY: {
      nlohmann::json out = nlohmann::json::array();
      for (auto v : simdjson::dom::array(e)) out.push_back(fromElement(v));
      return out;
    }
    case element_type::STRING:
      return std::string(std::string_view(e));
    case element_type::INT64:
      // Integers stay integers: as doubles, ids above 2^53 would be rounded before str() turns
      // them into text.
      return int64_t(e);
    case element_type::UINT64:
      return uint64_t(e);
    case element_type::DOUBLE:
      return double(e);
    case element_type::BOOL:
      return bool(e);
    case element_type::NULL_VALUE:
      break;
  }
  return nullptr;
}

}  // namespace

nlohmann::json decodeBody(std::string_view raw, bool overLimit) {
  if (overLimit || nestedTooDeep(raw)) return nlohmann::json::object();
  // simdjson reads a photo's megabytes of Base64 some twenty times faster; what it refuses
  // (an integer beyond 64 bits, say) gets a second reading by the general parser.
  simdjson::dom::parser parser;
  // Points into the parser's memory, so it must be copied out by fromElement before the parser
  // goes away.
  simdjson::dom::element root;
  if (parser.parse(raw.data(), raw.size()).get(root) == simdjson::SUCCESS) {
    if (root.type() != simdjson::dom::element_type::OBJECT) return nlohmann::json::object();
    return fromElement(root);
  }
  // With exceptions off, a syntax error gives a discarded value, which is not an object and so
  // ends up as {} too.
  auto j = nlohmann::json::parse(raw, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return nlohmann::json::object();
  return j;
}

namespace {

ApiAnswer missingAnswer(WhenMissing m) {
  switch (m) {
    case WhenMissing::kEmptyList:
      return {200, nlohmann::json::array()};
    case WhenMissing::kLoggedOut:
      return {200, nlohmann::json{{"error", nullptr},
                                  {"state", "logged_out"},
                                  {"me", {{"id", ""}, {"name", ""}}},
                                  {"has_creds", false}}};
    case WhenMissing::kOkNoCreds:
      return {200, nlohmann::json{{"ok", true}, {"has_creds", false}}};
    case WhenMissing::kNotFound:
      break;
  }
  return apiError(404, "Không tìm thấy nick Messenger");
}

}  // namespace

Api::Api(Bridge& b, std::vector<Route> routes) : b_(b), routes_(std::move(routes)) {}

// The first match wins, so a line with an empty method hides later lines of the same path. The
// pointer stays valid as long as this Api, because routes_ never changes.
const Route* Api::find(std::string_view method, std::string_view path) const {
  for (const auto& r : routes_) {
    if (r.path == path && (r.method.empty() || r.method == method)) return &r;
  }
  return nullptr;
}

ApiAnswer Api::handle(ApiRequest& req, const Route* route) const {
  if (route && route->acts == Acts::kNone) return route->handler(b_, req, nullptr);

  // The query goes before the body, and "admin" is used when neither names an account.
  std::string id = req.queryParam("acc");
  if (id.empty()) id = str(req.body, "acc");
  if (id.empty()) id = "admin";
  if (!validAccountId(id)) return apiError(400, "Nick không hợp lệ");

  auto acc = b_.get(id, false);
  if (!acc && route && route->acts == Acts::kAccountOrNew) {
    // Asked first so that a clash answers 400; get would only return null, which ends in the
    // route's missing answer.
    if (b_.idClashes(id)) return apiError(400, "Nick không hợp lệ");
    // If another request creates the account between the two lookups, get returns that one and
    // accountCreated stays false, so a failed login here doesn't purge it.
    acc = b_.get(id, true, &req.accountCreated);
  }
  if (!acc) return missingAnswer(route ? route->missing : WhenMissing::kNotFound);
  // Tested after the account, so an unknown path with a bad id answers 400.
  if (!route) return apiError(404, "not found");
  return route->handler(b_, req, acc);
}

}  // namespace mx
