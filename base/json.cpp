/*
 * Two separate routes lead to JSON text here. dumpJSON lets nlohmann serialise a whole tree and
 * then rewrites three characters in the result, while JsonWriter::appendString validates, repairs
 * and escapes one string itself and appends it to the caller's buffer. They share no escaping
 * code, so a change to the rules has to be made in both.
 */
#include "base/json.h"

#include <simdjson.h>

#include <charconv>
#include <nlohmann/json.hpp>

namespace mx {
namespace {

// Escape table: 0 = copy, 1 = escape.
struct EscapeTable {
  // Indexed by unsigned byte. Entries from 0x80 up stay false, so multi-byte UTF-8 sequences are
  // copied unchanged.
  bool esc[256] = {};
  constexpr EscapeTable() {
    for (int c = 0; c < 0x20; ++c) esc[c] = true;
    for (unsigned char c : {'"', '\\', '<', '>', '&'}) esc[c] = true;
  }
};
constexpr EscapeTable kEscape;

void appendEscaped(std::string& out, unsigned char c) {
  static const char* hex = "0123456789abcdef";
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    default:
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
  }
}

// Copies s replacing each invalid UTF-8 sequence by U+FFFD.
std::string repairUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    // Length from the lead byte: 0xE2 >> 4 is 14, so 3. A stray continuation byte gives 0.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len > 1 && i + len <= s.size() && simdjson::validate_utf8(s.data() + i, len)) {
      out.append(s.substr(i, len));
      i += len;
    } else if (len == 1) {
      out += static_cast<char>(c);
      ++i;
    } else {
      // Skips one byte only, so what follows a broken sequence survives: E2 82 41 becomes two
      // U+FFFD and 'A'.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace

void JsonWriter::appendString(std::string& out, std::string_view s) {
  std::string repaired;
  if (!simdjson::validate_utf8(s.data(), s.size())) {
    repaired = repairUtf8(s);
    // s now views repaired, which must therefore outlive the loop below.
    s = repaired;
  }
  out += '"';
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (kEscape.esc[c]) {
      out.append(s.data() + start, i - start);
      appendEscaped(out, c);
      start = i + 1;
    }
  }
  out.append(s.data() + start, s.size() - start);
  out += '"';
}

void JsonWriter::integer(int64_t v) {
  sep();
  // The longest int64_t takes 20 characters with its sign, so to_chars cannot run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

std::string dumpJSON(const nlohmann::json& value) {
  std::string s = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // '<', '>' and '&' can only occur inside strings (keys included) in JSON text.
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace mx
