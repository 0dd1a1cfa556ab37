// Small helpers the world's source files share (see world.h for which file holds what).
#pragma once

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>
#include <vector>

#include "sandbox/server/input.h"
#include "sandbox/server/model.h"

namespace mx::sandbox {

using nlohmann::json;

// A Messenger protocol error answer.
inline json protoError(const char* kind, std::string message, int64_t code = 0) {
  json e = {{"kind", kind}, {"message", std::move(message)}};
  if (code) e["code"] = code;
  return {{"error", e}};
}

// A control API error answer (a 400).
inline json controlError(std::string text) { return {{"error", std::move(text)}}; }

inline bool isParticipant(const Thread& t, int64_t user) {
  return std::find(t.participants.begin(), t.participants.end(), user) != t.participants.end();
}

inline std::string snippetOf(const Message& m) {
  if (!m.text.empty()) return m.text;
  if (!m.attachments.empty()) return "[tệp đính kèm]";
  return {};
}

// The records of one user (every record for user 0).
inline json recordsOf(const std::vector<json>& records, int64_t user) {
  json out = json::array();
  for (const auto& r : records) {
    if (user == 0 || r["user"] == user) out.push_back(r);
  }
  return out;
}

template <class T>
T field(const json& obj, const char* key, T def) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return def;
  if constexpr (std::is_same_v<T, int64_t>) return intOr(obj, key, def);  // no 1.5, no 2^64-1
  return it->get<T>();  // throws json::type_error on a wrong type; callers answer 400
}

}  // namespace mx::sandbox
