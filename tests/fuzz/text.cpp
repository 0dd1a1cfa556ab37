// The text and byte helpers every platform's data passes through: MIME sniffing, image header
// sizes, accent folding, character counting and cutting, trimming, whole decimals, Base64, and
// the JSON writer's string escaping with its repair of invalid UTF-8.
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "base/base64.h"
#include "base/fold.h"
#include "base/image_size.h"
#include "base/json.h"
#include "base/mime_sniff.h"
#include "tests/fuzz/support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using mx::fuzz::broken;
  const std::string_view s = mx::fuzz::asText(data, size);

  if (mx::sniffMime(s).empty()) broken("sniffing gave no type");
  if (auto sz = mx::imageSize(s); sz && (sz->width < 0 || sz->height < 0))
    broken("a negative image size");

  mx::foldVN(s);
  const size_t chars = mx::countChars(s);
  if (chars > s.size()) broken("more characters than bytes");
  for (size_t n : {size_t{0}, size_t{1}, chars / 2, chars, chars + 1}) {
    const std::string_view first = mx::firstChars(s, n);
    if (first != s.substr(0, first.size())) broken("firstChars is not a start of the text");
    if (mx::countChars(first) != std::min(n, chars)) broken("firstChars kept another count");
  }
  for (size_t n : {size_t{0}, size_t{1}, s.size() / 2, s.size()}) {
    const std::string_view first = mx::firstBytes(s, n);
    if (first.size() > n || first != s.substr(0, first.size())) broken("firstBytes overran");
  }
  const std::string_view trimmed = mx::trimSpace(s);
  if (trimmed.size() > s.size()) broken("trimming grew the text");
  mx::decimalOrZero(s);

  // A text that decodes gives as many bytes as its length says (unused low bits of the last
  // character may be set: browsers accept that too).
  std::string decoded;
  if (mx::base64Decode(s, decoded) && mx::base64Of(decoded).size() != s.size())
    broken("a Base64 text gave another number of bytes");
  std::string back;
  if (!mx::base64Decode(mx::base64Of(s), back) || back != s) broken("Base64 round trip");

  // Both writers of JSON escape text the same way: the result always parses, never shows '<',
  // '>' or '&', and gives the text back when it was valid UTF-8. (Invalid bytes become U+FFFD in
  // both, though not always as many: a cut-short sequence is one in dumpJSON, one per byte in
  // the writer.)
  std::string quoted;
  mx::JsonWriter::appendString(quoted, s);
  auto parsed = nlohmann::json::parse(quoted, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_string())
    broken("the JSON writer wrote no string", quoted);
  const std::string dumped = mx::dumpJSON(nlohmann::json(std::string(s)));
  if (dumped.find_first_of("<>&") != std::string::npos) broken("an unescaped < > or &", dumped);
  auto viaDump = nlohmann::json::parse(dumped, nullptr, false);
  if (viaDump.is_discarded() || !viaDump.is_string()) broken("dumpJSON wrote no string", dumped);
  if (simdjson::validate_utf8(s.data(), s.size()) && (parsed != s || viaDump != s))
    broken("valid text changed on its way through JSON", dumped);
  return 0;
}
