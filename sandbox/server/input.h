// Strict readers of what callers send: a number with a fraction, one outside int64, or text
// around digits is refused, never converted (1.5 is not 1, 2^64-1 is not -1).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace mx::sandbox {

// Thrown for a field that is missing or does not fit; the routes answer 400 with its text.
struct BadInput : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// The JSON value as an int64, when it is an integer that fits.
std::optional<int64_t> exactInt64(const nlohmann::json& v);
// The whole text as a decimal int64 ("-" allowed, nothing else around the digits).
std::optional<int64_t> parseInt64(std::string_view text);

// Field readers for JSON objects; absent or null fields take the default.
int64_t needInt(const nlohmann::json& obj, const char* key);
int64_t intOr(const nlohmann::json& obj, const char* key, int64_t def);
// Ids are positive; the optional form gives 0 when the field is absent (or 0).
int64_t needId(const nlohmann::json& obj, const char* key);
int64_t optionalId(const nlohmann::json& obj, const char* key);
// A JSON true/false; anything else present is refused.
bool flagOr(const nlohmann::json& obj, const char* key, bool def);
// A time or count that may not be negative.
int64_t nonNegativeOr(const nlohmann::json& obj, const char* key, int64_t def);

// A request body's JSON value, or a discarded value when the text is no JSON or nests deeper
// than kMaxBodyDepth: copying or printing a value recurses once per level, so a few hundred
// kilobytes of brackets would run a thread out of stack.
inline constexpr int kMaxBodyDepth = 256;
nlohmann::json parseJsonBody(std::string_view text);

// A cookie value as RFC 6265 allows it: no spaces, quotes, commas, semicolons, backslashes or
// control characters (a ';' would split the Cookie header into another cookie).
bool isCookieValue(std::string_view v);

}  // namespace mx::sandbox
