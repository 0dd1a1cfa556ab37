// The links the Instagram media fetch may follow: https, on a host under one of the media CDN
// domains. Anything a browser and this parser could read differently is refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mx::ig {

struct CdnLink {
  std::string host;  // lower case, without the port
  int port = 443;
};

// The link's host and port when url is an https link (scheme in any case) whose host, in lower
// case and without its port, ends with "." followed by one of domains. Refused: anything but
// https; userinfo; IP literals; hosts with percent-encoding, empty labels or a trailing dot;
// backslashes, spaces and control characters anywhere; ports that are not 1 to 65535.
std::optional<CdnLink> cdnLink(std::string_view url, const std::vector<std::string>& domains);

}  // namespace mx::ig
