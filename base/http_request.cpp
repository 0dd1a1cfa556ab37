// The parts of a request a handler reads: decoded path and query, header lookups.
#include <string>

#include "base/http_server.h"

namespace mx::http {

namespace {

// Folds only ASCII A-Z, whatever the locale; other bytes must match exactly. The size check keeps
// b[i] in range.
bool sameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in one pass, so "%2541" becomes "%41", not "A". A malformed escape is kept as it stands
// rather than failing.
std::string percentDecode(std::string_view s, bool plusIsBlank) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Both digits must exist before they are read: a trailing "%4" is copied literally.
    if (c == '%' && i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0) {
      // "%2F": 2 * 16 + 15 = 47, a slash.
      out += char(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2]));
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

void parseTarget(std::string_view target, Request& req) {
  size_t q = target.find('?');
  // Split before decoding, so an encoded "%3F" stays in the path instead of starting the query.
  req.path = percentDecode(target.substr(0, q), false);
  if (q == std::string_view::npos) return;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // Decoded only after the splits at '&' and '=': "a=1%262&b" gives a = "1&2" and b = "".
    req.query.emplace(percentDecode(key, true), percentDecode(value, true));
  }
}

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

// The first match in order of adding wins. The view points into the stored field; an absent name
// and an empty value look alike here, which has() tells apart.
std::string_view Headers::get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (sameText(k, name)) return v;
  }
  return {};
}

bool Headers::has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (sameText(f.first, name)) return true;
  }
  return false;
}

std::string_view Request::queryParam(std::string_view name) const {
  // lower_bound may land on a greater key, hence the equality check.
  auto it = query.lower_bound(std::string(name));
  return it != query.end() && it->first == name ? std::string_view(it->second) : std::string_view();
}

}  // namespace mx::http
