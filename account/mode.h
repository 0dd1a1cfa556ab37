// The platform mode fixed at start: Messenger or Instagram, the words that follow from it, and
// Instagram mode's media settings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mx {

// Where Instagram media may be fetched from, and how.
struct IGMediaSettings {
  // A link is fetched only from a host under one of these.
  std::vector<std::string> cdnDomains = {"cdninstagram.com", "fbcdn.net"};
  std::string siteRoot = "https://www.instagram.com/";  // sent as the Referer
  // Tests against a local CDN: the authorities to trust instead of the system's, and
  // "host=address:port" routes, comma-separated ("*.cdninstagram.com=127.0.0.1:8443").
  std::string caFile;
  std::string hostRoutes;
};

struct Mode {
  bool instagram = false;
  IGMediaSettings igMedia;

  std::string_view appName() const { return instagram ? "instagram" : "messenger"; }
  std::string_view keyPrefix() const { return instagram ? "ig:" : "fb:"; }
  std::string_view serviceWord() const { return instagram ? "Instagram" : "Messenger"; }
  std::string_view siteWord() const { return instagram ? "Instagram" : "Facebook"; }
  std::string_view webDomain() const { return instagram ? "instagram.com" : "messenger.com"; }
};

}  // namespace mx
