// Addresses in text form and the stored form of a file's integral part.
#include <charconv>

#include "clients/e2ee.h"

namespace mx {

// Device 0 is left out: user 123 on server s gives "123@s", and device 7 gives "123:7@s". The
// device rows of e2ee.db are looked up by this text, so changing the form would orphan the saved
// ones.
std::string WAAddress::text() const {
  std::string s = user;
  if (device != 0) s += ":" + std::to_string(device);
  s += "@";
  s += server;
  return s;
}

std::optional<WAAddress> parseWAAddress(std::string_view text) {
  const size_t at = text.rfind('@');
  // The last @ splits the text, and both sides of it must be non-empty.
  if (at == std::string_view::npos || at == 0 || at + 1 == text.size()) return std::nullopt;
  WAAddress a;
  a.server = std::string(text.substr(at + 1));
  std::string_view user = text.substr(0, at);
  if (const size_t colon = user.find(':'); colon != std::string_view::npos) {
    const std::string_view num = user.substr(colon + 1);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), value);
    // The number must use up all the text after the first colon, so "a:1:2@s" and "a:@s" are
    // refused. A written 0 is refused too, since text() never produces it, and the upper bound
    // makes the cast to uint16_t exact.
    if (ec != std::errc() || end != num.data() + num.size() || value == 0 || value > 65535) {
      return std::nullopt;
    }
    a.device = static_cast<uint16_t>(value);
    user = user.substr(0, colon);
  }
  // Checked after the device is cut off, which catches ":5@s".
  if (user.empty()) return std::nullopt;
  a.user = std::string(user);
  return a;
}

namespace {

// Version 1: each field is a tag byte, a little-endian base-128 length and that many bytes;
// the timestamp's bytes are its value in base 128.
constexpr uint8_t kIntegralVersion = 1;
// These values are written into stored data, so an existing tag must not be renumbered or reused.
enum Tag : uint8_t {
  kFileSha256 = 1,
  kMediaKey = 2,
  kFileEncSha256 = 3,
  kDirectPath = 4,
  kMediaKeyTimestamp = 5,
};

// Writes seven bits a byte, lowest first, with the high bit set on all but the last: 300 becomes
// AC 02.
void putVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

bool getVarint(std::string_view& in, uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (in.empty()) return false;
    const auto b = static_cast<uint8_t>(in.front());
    in.remove_prefix(1);
    // The tenth byte has room for one bit only, the top one of 64.
    if (shift == 63 && b > 1) return false;  // past 64 bits
    v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

void putField(std::string& out, Tag tag, std::string_view bytes) {
  out.push_back(static_cast<char>(tag));
  putVarint(out, bytes.size());
  out.append(bytes);
}

Error bad(std::string_view what) {
  return Error("media reference: " + std::string(what), ErrKind::kBadResponse);
}

}  // namespace

std::string encodeIntegral(const WAIntegral& in) {
  std::string out(1, static_cast<char>(kIntegralVersion));
  putField(out, kFileSha256, in.fileSha256);
  putField(out, kMediaKey, in.mediaKey);
  putField(out, kFileEncSha256, in.fileEncSha256);
  putField(out, kDirectPath, in.directPath);
  std::string ts;
  // A negative timestamp becomes a large unsigned value of ten bytes, and the cast back in
  // decodeIntegral restores it.
  putVarint(ts, static_cast<uint64_t>(in.mediaKeyTimestamp));
  putField(out, kMediaKeyTimestamp, ts);
  return out;
}

// Fields may come in any order; a repeated one overwrites the earlier, and an absent one keeps its
// default without an error.
Result<WAIntegral> decodeIntegral(std::string_view bytes) {
  if (bytes.empty()) return bad("empty");
  if (static_cast<uint8_t>(bytes.front()) != kIntegralVersion) return bad("unknown version");
  bytes.remove_prefix(1);
  WAIntegral out;
  while (!bytes.empty()) {
    const auto tag = static_cast<uint8_t>(bytes.front());
    bytes.remove_prefix(1);
    uint64_t len = 0;
    // The length is checked against what is left before it is used, because remove_prefix past the
    // end is undefined.
    if (!getVarint(bytes, len) || len > bytes.size()) return bad("truncated");
    std::string_view value = bytes.substr(0, len);
    bytes.remove_prefix(len);
    switch (tag) {
      case kFileSha256:
        out.fileSha256 = value;
        break;
      case kMediaKey:
        out.mediaKey = value;
        break;
      case kFileEncSha256:
        out.fileEncSha256 = value;
        break;
      case kDirectPath:
        out.directPath = value;
        break;
      case kMediaKeyTimestamp: {
        uint64_t ts = 0;
        // The field must hold exactly one number, so bytes left over after it are an error.
        if (!getVarint(value, ts) || !value.empty()) return bad("bad timestamp");
        out.mediaKeyTimestamp = static_cast<int64_t>(ts);
        break;
      }
      default:
        break;  // a later version's field
    }
  }
  return out;
}

}  // namespace mx
