// Cookie sets and the platform choice for a pasted cookie table.
#include "clients/messenger.h"

namespace mx {

// Messenger leaves the switch to share the final return, which also covers a value outside the
// enumerators.
std::string_view cookiePlatformName(CookiePlatform p) {
  switch (p) {
    case CookiePlatform::kFacebook:
      return "facebook";
    case CookiePlatform::kInstagram:
      return "instagram";
    case CookiePlatform::kMessenger:
      break;
  }
  return "messenger";
}

// Bytes are compared as unsigned so that UTF-8 bytes from 0x80 up pass; as negative signed chars
// they would fall below 0x20. An empty string passes.
bool cookieTextClean(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

std::map<std::string, std::string> cleanCookies(const std::map<std::string, std::string>& table) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : table) {
    if (cookieTextClean(k) && cookieTextClean(v)) out.emplace(k, v);
  }
  return out;
}

std::string CookieSet::get(std::string_view name) const {
  auto it = values.find(std::string(name));
  // A missing cookie and one whose value holds a control byte look the same to the caller: both
  // give an empty string.
  if (it == values.end() || !cookieTextClean(it->second)) return {};
  return it->second;
}

const std::vector<std::string>& CookieSet::required(CookiePlatform p) {
  static const std::vector<std::string> kWeb{"xs", "c_user", "datr"};
  static const std::vector<std::string> kInstagram{"sessionid", "csrftoken", "ds_user_id"};
  return p == CookiePlatform::kInstagram ? kInstagram : kWeb;
}

std::vector<std::string> CookieSet::missing() const {
  std::vector<std::string> out;
  for (const auto& name : required(platform)) {
    if (!has(name)) out.push_back(name);
  }
  return out;
}

std::string CookieSet::header() const {
  std::string out;
  for (const auto& [k, v] : values) {
    // Skipping comes before the separator is added, so a=1, an empty b and c=3 give "a=1; c=3".
    if (v.empty() || !cookieTextClean(k) || !cookieTextClean(v)) continue;
    if (!out.empty()) out += "; ";
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

// instagramMode outranks the platform text, and text other than "facebook" leaves the set's
// default platform. The table is stored unfiltered; get and header leave out unclean values on
// reading.
CookieSet makeCookies(const std::map<std::string, std::string>& table, std::string_view platform,
                      bool instagramMode) {
  CookieSet set;
  if (instagramMode) {
    set.platform = CookiePlatform::kInstagram;
  } else if (platform == "facebook") {
    set.platform = CookiePlatform::kFacebook;
  }
  set.values = table;
  return set;
}

}  // namespace mx
