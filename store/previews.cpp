// Preview texts and the placeholder-name test.
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/fold.h"
#include "store/store.h"

namespace mx {

std::string preview(const Msg& m) { return std::string(previewView(m)); }

std::string_view previewView(const Msg& m) {
  if (m.Unsent) return kUnsentText;
  if (!m.text().empty()) return m.text();
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kByKind{{
      {kKindFile, kPreviewFile},
      {kKindLink, kPreviewLink},
      {kKindAudio, kPreviewAudio},
      {kKindPhoto, kPreviewPhoto},
      {kKindVideo, kPreviewVideo},
      {kKindSticker, kPreviewSticker},
  }};
  for (const auto& [kind, text] : kByKind) {
    if (m.kind() == kind) return text;
  }
  return {};
}

namespace {

constexpr std::array<std::string_view, 7> kPlaceholders{"",
                                                        "user",
                                                        "username",
                                                        "facebook user",
                                                        "messenger user",
                                                        "người dùng facebook",
                                                        "người dùng messenger"};
constexpr size_t kLongestPlaceholder = 24;  // bytes of "người dùng messenger"

// True when c, already lowered, occurs in some placeholder (space aside).
bool placeholderChar(utf8proc_int32_t c) {
  return (c >= 'a' && c <= 'z') || c == 0x00F9 /* ù */ || c == 0x01B0 /* ư */ ||
         c == 0x1EDD /* ờ */;
}

}  // namespace

// The name is trimmed of surrounding white space and lowered in case into a small buffer. Most
// real names hold a letter no placeholder has within their first few characters, so the work
// stops there; an invalid byte is kept as it is in the lowered name, so it never matches.
bool badName(std::string_view name) {
  char buf[kLongestPlaceholder];
  size_t len = 0;
  const char* spaceRun = nullptr;  // start of the white space after the last other character
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(name.data());
  auto left = static_cast<utf8proc_ssize_t>(name.size());
  while (left > 0) {
    utf8proc_int32_t c;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &c);
    if (n <= 0) return false;
    const char* at = reinterpret_cast<const char*>(p);
    p += n;
    left -= n;
    if (isSpaceChar(c)) {
      if (len > 0 && spaceRun == nullptr) spaceRun = at;
      continue;
    }
    c = utf8proc_tolower(c);
    if (!placeholderChar(c)) return false;
    utf8proc_uint8_t enc[4];
    auto m = static_cast<size_t>(utf8proc_encode_char(c, enc));
    size_t spaces = spaceRun ? static_cast<size_t>(at - spaceRun) : 0;
    if (len + spaces + m > sizeof buf) return false;
    if (spaces) std::memcpy(buf + len, spaceRun, spaces);
    std::memcpy(buf + len + spaces, enc, m);
    len += spaces + m;
    spaceRun = nullptr;
  }
  std::string_view lowered(buf, len);
  return std::find(kPlaceholders.begin(), kPlaceholders.end(), lowered) != kPlaceholders.end();
}

}  // namespace mx
