#include "base/fold.h"

#include <utf8proc.h>

#include <bit>
#include <charconv>
#include <cstring>
#include <vector>

namespace mx {
namespace {

const utf8proc_uint8_t* bytes(std::string_view s) {
  return reinterpret_cast<const utf8proc_uint8_t*>(s.data());
}

// Length of the valid sequence at the start of s, 0 when s starts with an invalid byte.
size_t validLen(std::string_view s, utf8proc_int32_t* c) {
  utf8proc_ssize_t n = utf8proc_iterate(bytes(s), static_cast<utf8proc_ssize_t>(s.size()), c);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

utf8proc_int32_t lowerForFold(utf8proc_int32_t c, void*) { return utf8proc_tolower(c); }

// Folds a run of valid, non-ASCII UTF-8. ASCII characters are starters that NFD leaves alone,
// so cutting the text at them never changes how the marks between them are ordered.
void foldRun(std::string& out, std::string_view run, std::vector<utf8proc_int32_t>& cps) {
  const auto opts = static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | UTF8PROC_STABLE);
  cps.resize(run.size() * 2 + 8);
  utf8proc_ssize_t n;
  for (;;) {
    n = utf8proc_decompose_custom(bytes(run), static_cast<utf8proc_ssize_t>(run.size()), cps.data(),
                                  static_cast<utf8proc_ssize_t>(cps.size()), opts, lowerForFold,
                                  nullptr);
    if (n < 0) {  // not expected for a validated run; keep the text as it is
      out.append(run);
      return;
    }
    if (static_cast<size_t>(n) <= cps.size()) break;
    cps.resize(static_cast<size_t>(n));
  }
  for (utf8proc_ssize_t i = 0; i < n; ++i) {
    utf8proc_int32_t c = cps[static_cast<size_t>(i)];
    if (c >= 0x300 && c <= 0x36F) continue;
    if (c == 0x111) c = 'd';
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t m = utf8proc_encode_char(c, buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(m));
  }
}

// Precomposed Latin letters fold to one ASCII letter in most texts this runs on (Vietnamese
// above all), so their folds are looked up instead of decomposed each time: a search folds
// every stored text. Built once from foldRun, so both paths agree.
class LatinFolds {
 public:
  LatinFolds() {
    std::vector<utf8proc_int32_t> cps;
    for (utf8proc_int32_t c = 0x80; c < kEnd; ++c) {
      if (!inTable(c)) continue;
      utf8proc_uint8_t buf[4];
      utf8proc_ssize_t n = utf8proc_encode_char(c, buf);
      std::string folded;
      foldRun(folded, std::string_view(reinterpret_cast<const char*>(buf), static_cast<size_t>(n)),
              cps);
      if (folded.size() == 1 && static_cast<unsigned char>(folded[0]) < 0x80) fold_[c] = folded[0];
    }
  }
  // The ASCII fold of c, or 0 when c takes the general path.
  char get(utf8proc_int32_t c) const { return c >= 0 && c < kEnd ? fold_[c] : 0; }

 private:
  static constexpr utf8proc_int32_t kEnd = 0x1F00;
  static bool inTable(utf8proc_int32_t c) {
    return (c >= 0xC0 && c < 0x250) || (c >= 0x1E00 && c < kEnd);
  }
  char fold_[kEnd] = {};
};

const LatinFolds& latinFolds() {
  static const LatinFolds table;
  return table;
}

static_assert(std::endian::native == std::endian::little, "the byte order the word paths assume");

// The eight ASCII bytes of w in lower case.
uint64_t lowerAscii8(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  // Bit 7 of each byte: set where the byte is at least 'A', and where it is above 'Z'. Bytes
  // below 0x80 can't carry into their neighbours.
  const uint64_t atLeastA = w + kOnes * (0x80 - 'A');
  const uint64_t aboveZ = w + kOnes * (0x7F - 'Z');
  return w | ((atLeastA & ~aboveZ & (kOnes * 0x80)) >> 2);
}

// The ASCII fold of the table letter whose two- or three-byte sequence starts text[i], with its
// length in *n; 0 when text[i] starts anything else. Only well-formed sequences decode to the
// table's ranges (U+00C0..U+024F and U+1E00..U+1EFF), so this agrees with the general path.
char tableFold(const LatinFolds& latin, std::string_view text, size_t i, size_t* n) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b = at(i);
  if (b >= 0xC3 && b <= 0xC9 && i + 1 < text.size() && (at(i + 1) & 0xC0) == 0x80) {
    *n = 2;
    return latin.get((b & 0x1F) << 6 | (at(i + 1) & 0x3F));
  }
  if (b == 0xE1 && i + 2 < text.size() && at(i + 1) >= 0xB8 && at(i + 1) <= 0xBB &&
      (at(i + 2) & 0xC0) == 0x80) {
    *n = 3;
    return latin.get(0x1000 | (at(i + 1) & 0x3F) << 6 | (at(i + 2) & 0x3F));
  }
  return 0;
}

// Folds what starts at text[i] the slow way, where tableFold found no table letter: an invalid
// byte, or a run of valid non-ASCII characters the table doesn't fold. Returns where it stopped.
size_t appendGeneral(std::string& out, std::string_view text, size_t i, const LatinFolds& latin,
                     std::vector<utf8proc_int32_t>& cps) {
  // The run of valid non-ASCII characters starting at i that the table doesn't fold. Marks
  // after a folded letter start a run of their own: dropping the letter's marks doesn't change
  // how the others are ordered.
  size_t end = i;
  while (end < text.size() && static_cast<unsigned char>(text[end]) >= 0x80) {
    utf8proc_int32_t c;
    size_t n = validLen(text.substr(end), &c);
    if (n == 0 || latin.get(c) != 0) break;
    end += n;
  }
  if (end == i) {  // an invalid byte passes through unchanged
    out += text[i];
    return i + 1;
  }
  foldRun(out, text.substr(i, end - i), cps);
  return end;
}

}  // namespace

// A search folds every text it visits, so the common letters take the fast paths: eight ASCII
// bytes at a time, and Latin letters by table.
void appendFoldVN(std::string& out, std::string_view text) {
  thread_local std::vector<utf8proc_int32_t> cps;
  const LatinFolds& latin = latinFolds();
  // ASCII and table letters fold to at most as many bytes as they take, so they are written
  // into room made for the whole text; only the general path appends.
  size_t o = out.size();
  out.resize(o + text.size());
  // Room for the rest of the text stays ahead of o, so eight bytes can always be stored there
  // while eight remain to be read.
  size_t i = 0;
  while (i < text.size()) {
    if (i + 8 <= text.size()) {
      uint64_t w;
      std::memcpy(&w, text.data() + i, sizeof w);
      const uint64_t high = w & 0x8080808080808080ull;
      // The ASCII bytes before the first other one (all eight when there is none), lowered
      // together; the other bytes are cleared first so they can't disturb them.
      const size_t ascii = high == 0 ? 8 : static_cast<size_t>(std::countr_zero(high)) / 8;
      if (ascii > 0) {
        w = lowerAscii8(high == 0 ? w : w & ((uint64_t(1) << (8 * ascii)) - 1));
        std::memcpy(out.data() + o, &w, sizeof w);
        o += ascii;
        i += ascii;
        continue;
      }
    } else if (static_cast<unsigned char>(text[i]) < 0x80) {
      const auto b = static_cast<unsigned char>(text[i]);
      out[o++] = static_cast<char>(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b);
      ++i;
      continue;
    }
    size_t n = 0;
    if (char f = tableFold(latin, text, i, &n)) {
      out[o++] = f;
      i += n;
      continue;
    }
    out.resize(o);
    i = appendGeneral(out, text, i, latin, cps);
    o = out.size();
    out.resize(o + (text.size() - i));
  }
  out.resize(o);
}

std::string foldVN(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendFoldVN(out, text);
  return out;
}

size_t countChars(std::string_view s) {
  size_t count = 0;
  utf8proc_int32_t c;
  for (size_t i = 0; i < s.size(); ++count) {
    size_t n = validLen(s.substr(i), &c);
    i += n == 0 ? 1 : n;
  }
  return count;
}

std::string_view firstChars(std::string_view s, size_t n) {
  size_t i = 0;
  utf8proc_int32_t c;
  for (size_t k = 0; k < n && i < s.size(); ++k) {
    size_t len = validLen(s.substr(i), &c);
    i += len == 0 ? 1 : len;
  }
  return s.substr(0, i);
}

std::string_view firstBytes(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  // The character that byte n belongs to starts at most three bytes earlier.
  size_t start = n;
  while (start > 0 && n - start < 3 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
    --start;
  }
  utf8proc_int32_t c;
  if (start < n && start + validLen(s.substr(start), &c) > n) return s.substr(0, start);
  return s.substr(0, n);
}

bool isSpaceChar(int32_t c) {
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
  utf8proc_int32_t c;
  while (!s.empty()) {  // leading
    size_t n = validLen(s, &c);
    if (n == 0 || !isSpaceChar(c)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {  // trailing: step back to the start of the last sequence
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    size_t n = validLen(s.substr(start), &c);
    if (n != s.size() - start || !isSpaceChar(c)) break;
    s.remove_suffix(n);
  }
  return s;
}

int64_t decimalOrZero(std::string_view s) {
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size() ? v : 0;
}

}  // namespace mx
