/*
 * Decodes the text one code point at a time with utf8proc and keeps the span from the first to the
 * last one that is not white space.
 */
#include "base/text_space.h"

#include <utf8proc.h>

namespace mx {

bool isUnicodeSpace(int32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view s) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  // Meets end at 0 only when no text is found, so blank or empty input fails the final begin < end
  // test. For " a " the loop leaves begin 1 and end 2.
  size_t begin = s.size();
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    utf8proc_int32_t c = -1;
    utf8proc_ssize_t n = utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(s.size() - i), &c);
    // An undecodable byte still advances by one, so the loop ends on any input.
    size_t len = n > 0 ? static_cast<size_t>(n) : 1;
    if (n <= 0 || !isUnicodeSpace(c)) {
      if (begin == s.size()) begin = i;
      end = i + len;
    }
    i += len;
  }
  return begin < end ? s.substr(begin, end - begin) : std::string_view();
}

}  // namespace mx
