// What the service keeps of a login: cookies, who the account is, the web variant the
// cookies belong to and the registered encryption device; and its file session.json.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace mx {

using CookieTable = std::map<std::string, std::string>;

struct Session {
  std::optional<CookieTable> Cookies;  // absent (null in the file) after a logout
  int64_t UID = 0;
  std::string Name;
  std::string Avatar;
  uint16_t WADeviceID = 0;
  std::string Platform;  // "" for the Messenger site, "facebook" for the Facebook site
};

// The largest session.json read: far above any real set of cookies.
inline constexpr size_t kMaxSessionBytes = size_t{1} << 20;

// session.json: compact, fixed key order, cookie names sorted, `platform` only when non-empty.
std::string encodeSession(const Session& s);
// Tolerant: bad JSON gives an empty session; a field of the wrong type stays empty. *problem
// (when given) says what was wrong, naming fields but never their values.
Session decodeSession(std::string_view data, std::string* problem = nullptr);

// Both session-making cookies present with non-empty values ("xs"/"c_user", or
// "sessionid"/"ds_user_id" in Instagram mode).
bool hasSessionCookies(const Session& s, bool instagram);

// Cookies pasted by the user: an object of names to string values, or cookie-header text.
CookieTable ParseCookies(const nlohmann::json& value);

}  // namespace mx
