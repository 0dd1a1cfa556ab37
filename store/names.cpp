// Preview texts and the placeholder-name test.
#include <utf8proc.h>

#include <algorithm>
#include <array>

#include "base/fold.h"
#include "store/store.h"

namespace mx {

std::string preview(const Msg& m) { return std::string(previewView(m)); }

// Picks the unsent notice first, then the message's own text, then a label for its kind. The
// result may point into m, so it must not outlive the message; preview returns an owned copy
// instead.
std::string_view previewView(const Msg& m) {
  if (m.Unsent) return kUnsentText;
  if (!m.Text.empty()) return m.Text.view();
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kByKind{{
      {kKindFile, kPreviewFile},
      {kKindLink, kPreviewLink},
      {kKindAudio, kPreviewAudio},
      {kKindPhoto, kPreviewPhoto},
      {kKindVideo, kPreviewVideo},
      {kKindSticker, kPreviewSticker},
  }};
  // A kind missing from the table gives an empty view.
  for (const auto& [kind, text] : kByKind) {
    if (m.Kind == kind) return text;
  }
  return {};
}

namespace {

// name trimmed of surrounding white space and lowered in case; invalid bytes are kept as they
// are, so they never match a placeholder.
std::string normalise(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  size_t keep = 0;  // out's size after its last non-space character
  bool started = false;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(name.data());
  auto left = static_cast<utf8proc_ssize_t>(name.size());
  while (left > 0) {
    utf8proc_int32_t c;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &c);
    // Steps over a single byte, so decoding resumes at the very next one and the loop still ends.
    if (n <= 0) {
      out += static_cast<char>(*p);
      keep = out.size();
      started = true;
      ++p;
      --left;
      continue;
    }
    if (isSpaceChar(c)) {
      // Leading space is dropped here, while later space is added provisionally: only a following
      // character moves keep past it. " User " becomes "user " with keep at 4, and the final
      // resize cuts the tail.
      if (started) out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
      p += n;
      left -= n;
      continue;
    }
    p += n;
    left -= n;
    started = true;
    // One code point takes at most four bytes in UTF-8.
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t m = utf8proc_encode_char(utf8proc_tolower(c), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(m));
    keep = out.size();
  }
  out.resize(keep);
  return out;
}

}  // namespace

// The whole normalised name must equal a placeholder, so "user1" is not a bad name. An empty or
// all-blank name normalises to "" and is one. Inner spaces aren't collapsed: "facebook user" with
// two spaces doesn't match.
bool badName(std::string_view name) {
  static constexpr std::array<std::string_view, 7> kPlaceholders{"",
                                                                 "user",
                                                                 "username",
                                                                 "facebook user",
                                                                 "messenger user",
                                                                 "người dùng facebook",
                                                                 "người dùng messenger"};
  std::string n = normalise(name);
  return std::find(kPlaceholders.begin(), kPlaceholders.end(), n) != kPlaceholders.end();
}

}  // namespace mx
