#include "account/session.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/json.h"

namespace mx {

std::string encodeSession(const Session& s) {
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  w.key("cookies");
  // No table and an empty table stay distinct in the file, null for the first and an empty object
  // for the second, and decodeSession restores that difference.
  if (s.Cookies) {
    w.beginObject();
    for (const auto& [name, value] : *s.Cookies) {  // std::map: sorted by name
      w.key(name);
      w.string(value);
    }
    w.endObject();
  } else {
    w.null();
  }
  w.key("uid");
  w.integer(s.UID);
  w.key("name");
  w.string(s.Name);
  w.key("avatar");
  w.string(s.Avatar);
  w.key("wa_device_id");
  w.integer(s.WADeviceID);
  if (!s.Platform.empty()) {
    w.key("platform");
    w.string(s.Platform);
  }
  w.endObject();
  return out;
}

namespace {

// session.json is two levels deep; anything far deeper is damage, refused before it costs
// memory.
constexpr int kMaxSessionDepth = 16;
struct TooDeep {};

}  // namespace

Session decodeSession(std::string_view data, std::string* problem) {
  Session s;
  std::vector<std::string> wrong;
  auto note = [&](const char* key) { wrong.emplace_back(key); };
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(data, [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
      if (depth > kMaxSessionDepth) throw TooDeep{};
      return true;
    });
  } catch (const TooDeep&) {
    if (problem) *problem = "nested deeper than " + std::to_string(kMaxSessionDepth) + " levels";
    return s;
  } catch (const nlohmann::json::parse_error& e) {
    // The library's message quotes the bytes it read: only the position goes out.
    if (problem) *problem = "not valid JSON (byte " + std::to_string(e.byte) + ")";
    return s;
  } catch (const nlohmann::json::exception&) {
    // A number beyond a double's range ("1e999") is an out_of_range error, not a parse error.
    if (problem) *problem = "not valid JSON (a number out of range)";
    return s;
  }
  if (!j.is_object()) {
    if (problem) *problem = "not a JSON object";
    return s;
  }
  auto text = [&](const char* key, std::string& dst) {
    auto it = j.find(key);
    if (it == j.end()) return;
    if (it->is_string()) {
      dst = it->get<std::string>();
    } else {
      note(key);
    }
  };
  if (auto it = j.find("cookies"); it != j.end() && it->is_object()) {
    CookieTable t;
    bool dropped = false;
    for (const auto& [k, v] : it->items()) {
      if (v.is_string()) {
        t[k] = v.get<std::string>();
      } else {
        dropped = true;
      }
    }
    if (dropped) note("cookies");
    s.Cookies = std::move(t);
  } else if (it != j.end() && !it->is_null()) {
    note("cookies");
  }
  if (auto it = j.find("uid"); it != j.end()) {
    if (!it->is_number_integer() ||
        (it->is_number_unsigned() &&
         it->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))) {
      note("uid");  // stays 0
    } else {
      s.UID = it->get<int64_t>();
    }
  }
  text("name", s.Name);
  text("avatar", s.Avatar);
  if (auto it = j.find("wa_device_id"); it != j.end()) {
    if (it->is_number_unsigned() && it->get<uint64_t>() <= std::numeric_limits<uint16_t>::max()) {
      s.WADeviceID = static_cast<uint16_t>(it->get<uint64_t>());
    } else {
      note("wa_device_id");
    }
  }
  text("platform", s.Platform);
  if (problem && !wrong.empty()) {
    *problem = "wrong type or range:";
    for (const auto& k : wrong) *problem += " " + k;
  }
  return s;
}

bool hasSessionCookies(const Session& s, bool instagram) {
  if (!s.Cookies) return false;
  auto has = [&](const char* name) {
    auto it = s.Cookies->find(name);
    return it != s.Cookies->end() && !it->second.empty();
  };
  return instagram ? has("sessionid") && has("ds_user_id") : has("xs") && has("c_user");
}

namespace {
std::string_view trim(std::string_view v) {
  const char* ws = " \t\r\n\v\f";
  auto b = v.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = v.find_last_not_of(ws);
  return v.substr(b, e - b + 1);
}
}  // namespace

// The text "a=1; b = x=y ;c" gives a the value "1" and b the value "x=y": only the first '='
// splits, and c, having none, is skipped. A repeated name keeps its last value.
CookieTable ParseCookies(const nlohmann::json& value) {
  CookieTable t;
  if (value.is_object()) {
    for (const auto& [k, v] : value.items()) {
      if (v.is_string()) t[k] = v.get<std::string>();
    }
  } else if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    std::string_view rest = text;
    while (true) {
      auto semi = rest.find(';');
      std::string_view piece = trim(rest.substr(0, semi));
      auto eq = piece.find('=');
      if (eq != std::string_view::npos) {
        std::string_view name = trim(piece.substr(0, eq));
        if (!name.empty()) t[std::string(name)] = std::string(trim(piece.substr(eq + 1)));
      }
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
  }
  return t;
}

}  // namespace mx
