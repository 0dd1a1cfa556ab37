// Cookie sets and the platform choice for a pasted cookie table.
#include "clients/messenger.h"

namespace mx {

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

std::string CookieSet::get(std::string_view name) const {
  auto it = values.find(std::string(name));
  return it == values.end() ? std::string() : it->second;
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
    if (v.empty()) continue;
    if (!out.empty()) out += "; ";
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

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
