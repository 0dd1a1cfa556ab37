/*
 * Takes an https link apart by hand and returns its host and port only if the host lies below one
 * of the given domains. Checks run from the raw characters of the whole link to the scheme, the
 * authority, the port and finally the host, and the first that fails ends with nullopt. The host
 * is lowered before it is checked and compared, so the domains must be given in lower case.
 */
#include "ig/cdn_link.h"

#include <algorithm>
#include <charconv>

namespace mx::ig {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Expects lowered input: a capital letter fails here, as do "%" and "_".
bool hostCharOk(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// Dot-separated labels, none empty, none all digits at the end (an IPv4 address).
bool hostNameOk(std::string_view host) {
  if (host.empty() || !std::all_of(host.begin(), host.end(), hostCharOk)) return false;
  size_t start = 0;
  std::string_view last;
  while (true) {
    size_t dot = host.find('.', start);
    std::string_view label = host.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // "a..b" fails on its middle label, and "a.b." on the empty one after the last dot.
    if (label.empty() || label.front() == '-' || label.back() == '-') return false;
    last = label;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Only the last label counts: "a.1" is refused, "1.a" passes.
  return !std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<CdnLink> cdnLink(std::string_view url, const std::vector<std::string>& domains) {
  for (char c : url) {
    // Without the cast, bytes from 0x80 up could be negative where char is signed and count as
    // control characters. They pass here, but hostCharOk refuses them in the host.
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || c == '\\') return std::nullopt;
  }
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string scheme(url.substr(0, sep));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), lower);
  if (scheme != "https") return std::nullopt;

  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return std::nullopt;   // userinfo
  if (!authority.empty() && authority.front() == '[') return std::nullopt;  // IPv6 literal

  CdnLink link;
  std::string_view host = authority;
  if (size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    std::string_view port = authority.substr(colon + 1);
    int p = 0;
    auto r = std::from_chars(port.data(), port.data() + port.size(), p);
    // The number must fill the whole port text, so "443x", "80:90" and a bare colon with nothing
    // behind it are refused.
    if (port.empty() || r.ec != std::errc() || r.ptr != port.data() + port.size() || p < 1 ||
        p > 65535) {
      return std::nullopt;
    }
    link.port = p;
  }
  link.host.assign(host);
  std::transform(link.host.begin(), link.host.end(), link.host.begin(), lower);
  if (!hostNameOk(link.host)) return std::nullopt;
  for (const auto& d : domains) {
    if (d.empty()) continue;
    const std::string suffix = "." + d;
    // The leading dot keeps the match on a label boundary: for the domain "cdn.test", "a.cdn.test"
    // passes, while "xcdn.test" and "cdn.test" itself don't.
    if (link.host.size() > suffix.size() && link.host.ends_with(suffix)) return link;
  }
  return std::nullopt;
}

}  // namespace mx::ig
