/*
 * Reads integers, ids and flags out of JSON objects and throws BadInput, naming the field, when
 * one does not fit. The integer readers find a field through member and convert it through intOf
 * or idOf, which both rest on exactInt64. parseInt64 and parseJsonBody do not throw on bad text
 * but show it in what they return. No state is kept between calls.
 */
#include "sandbox/server/input.h"

#include <charconv>
#include <limits>

namespace mx::sandbox {
namespace {

using nlohmann::json;

// The pointer leads into obj and lasts only as long as obj is unchanged. When obj is not a JSON
// object, find gives end(), so every field counts as absent.
const json* member(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

int64_t intOf(const json& v, const char* key) {
  auto n = exactInt64(v);
  if (!n) {
    throw BadInput(std::string("\"") + key + "\" must be an integer from " +
                   std::to_string(std::numeric_limits<int64_t>::min()) + " to " +
                   std::to_string(std::numeric_limits<int64_t>::max()));
  }
  return *n;
}

int64_t idOf(const json& v, const char* key) {
  auto n = exactInt64(v);
  if (!n || *n <= 0) {
    throw BadInput(std::string("\"") + key + "\" must be a positive integer up to " +
                   std::to_string(std::numeric_limits<int64_t>::max()));
  }
  return *n;
}

}  // namespace

std::optional<int64_t> exactInt64(const json& v) {
  // Must come first, because is_number_integer is also true for unsigned values:
  // 9223372036854775808 would pass below and wrap to a negative number.
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

std::optional<int64_t> parseInt64(std::string_view text) {
  int64_t v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  // from_chars stops at the first character it cannot use, so "12x" parses as 12 with ptr short of
  // end and is refused here.
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return v;
}

int64_t needInt(const json& obj, const char* key) {
  const json* v = member(obj, key);
  if (!v) throw BadInput(std::string("\"") + key + "\" is required");
  return intOf(*v, key);
}

int64_t intOr(const json& obj, const char* key, int64_t def) {
  const json* v = member(obj, key);
  return v ? intOf(*v, key) : def;
}

int64_t needId(const json& obj, const char* key) {
  const json* v = member(obj, key);
  if (!v) throw BadInput(std::string("\"") + key + "\" is required");
  return idOf(*v, key);
}

int64_t optionalId(const json& obj, const char* key) {
  const json* v = member(obj, key);
  // An unsigned value above the int64 range wraps here but never to 0, so it still reaches idOf
  // and is refused.
  if (!v || (v->is_number_integer() && v->get<int64_t>() == 0)) return 0;
  return idOf(*v, key);
}

int64_t nonNegativeOr(const json& obj, const char* key, int64_t def) {
  // The default goes through the same check, so a negative def throws when the field is absent.
  int64_t n = intOr(obj, key, def);
  if (n < 0) throw BadInput(std::string("\"") + key + "\" must not be negative");
  return n;
}

json parseJsonBody(std::string_view text) {
  bool tooDeep = false;
  // Values past the limit are refused as they come, so none of them is ever built.
  json j = json::parse(
      text,
      [&tooDeep](int depth, json::parse_event_t, json&) {
        if (depth <= kMaxBodyDepth) return true;
        tooDeep = true;
        return false;
      },
      false);
  // Refusing a value in the callback only drops it and parsing goes on, so without this test a too
  // deep body would come back looking valid with parts missing.
  if (tooDeep) return json(json::value_t::discarded);
  return j;
}

// An empty value passes, and bytes from 0x7f up are refused, so no UTF-8 text beyond ASCII gets
// through.
bool isCookieValue(std::string_view v) {
  for (unsigned char c : v) {
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == ',' || c == ';' || c == '\\') return false;
  }
  return true;
}

bool flagOr(const nlohmann::json& obj, const char* key, bool def) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return def;
  if (!it->is_boolean()) throw BadInput(std::string("\"") + key + "\" must be true or false");
  return it->get<bool>();
}

}  // namespace mx::sandbox
