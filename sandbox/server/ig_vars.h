// Readers of a query's or mutation's variables: a field of the wrong JSON type is refused
// (BadInput, answered 400); absent or null fields take the default.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "sandbox/server/input.h"

namespace mx::sandbox {

inline std::string varText(const nlohmann::json& v, const char* key, bool required = false) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) {
    if (required) throw BadInput(std::string("variable \"") + key + "\" is required");
    return {};
  }
  if (!it->is_string()) throw BadInput(std::string("variable \"") + key + "\" must be a string");
  return it->get<std::string>();
}

// A count within [lo, hi].
inline int64_t varCount(const nlohmann::json& v, const char* key, int64_t def, int64_t lo,
                        int64_t hi) {
  int64_t n = intOr(v, key, def);
  if (n < lo || n > hi) {
    throw BadInput(std::string("variable \"") + key + "\" must be from " + std::to_string(lo) +
                   " to " + std::to_string(hi));
  }
  return n;
}

// A decimal id sent as text.
inline int64_t varDecimal(const nlohmann::json& v, const char* key) {
  auto n = parseInt64(varText(v, key, true));
  if (!n || *n <= 0) throw BadInput(std::string("variable \"") + key + "\" must be a decimal id");
  return *n;
}

}  // namespace mx::sandbox
