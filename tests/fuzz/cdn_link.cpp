// The media links an Instagram message carries, as the media fetch checks them before any
// download: an accepted link must be an https link on a host under one of the CDN domains, with
// nothing in it that another URL reader could take for a different host.
#include "ig/cdn_link.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/fuzz/support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using mx::fuzz::broken;
  static const std::vector<std::string> kDomains = {"cdninstagram.com", "fbcdn.net"};
  const std::string_view url = mx::fuzz::asText(data, size);
  auto link = mx::ig::cdnLink(url, kDomains);
  if (!link) return 0;
  std::string scheme(url.substr(0, 8));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "https://") broken("an accepted link that isn't https", url);
  if (url.find_first_of("\\ \t\r\n") != std::string_view::npos)
    broken("an accepted link with a backslash or a blank", url);
  if (link->port < 1 || link->port > 65535) broken("an accepted port out of range", url);
  bool under = false;
  for (const auto& d : kDomains) {
    const std::string tail = "." + d;
    under = under || (link->host.size() > tail.size() &&
                      link->host.compare(link->host.size() - tail.size(), tail.size(), tail) == 0);
  }
  if (!under) broken("an accepted host under no CDN domain", link->host);
  for (unsigned char c : link->host) {
    if (!(std::islower(c) || std::isdigit(c) || c == '-' || c == '.'))
      broken("an accepted host with another character", link->host);
  }
  if (link->host.find("..") != std::string::npos) broken("an empty label", link->host);
  // The host is what a URL reader finds after the scheme, up to the port, path, query or
  // fragment.
  std::string authority(url.substr(8, url.find_first_of("/?#", 8) - 8));
  if (authority.find('@') != std::string::npos) broken("an accepted link with userinfo", url);
  for (char& c : authority) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (authority.substr(0, authority.find(':')) != link->host)
    broken("the host is not the one the link names", url);
  return 0;
}
