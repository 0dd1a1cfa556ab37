// Image headers built byte by byte for the image size tests.
#pragma once

#include <cstdint>
#include <string>

namespace mx::test {

using namespace std::string_literals;

inline std::string be16(uint32_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
inline std::string le16(uint32_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
inline std::string be32(uint32_t v) { return be16(v >> 16) + be16(v & 0xFFFF); }

inline const std::string kPngSignature = "\x89PNG\r\n\x1A\n";

// The signature and an IHDR chunk (its CRC left zero: a header scan stops at the fields).
inline std::string png(uint32_t width, uint32_t height, uint8_t bitDepth = 8,
                       uint8_t colorType = 2) {
  return kPngSignature + be32(13) + "IHDR" + be32(width) + be32(height) +
         static_cast<char>(bitDepth) + static_cast<char>(colorType) + "\x00\x00\x00"s + be32(0);
}

// The header and logical screen descriptor (no global colour table).
inline std::string gif(const std::string& version, uint32_t width, uint32_t height) {
  return "GIF" + version + le16(width) + le16(height) + "\x00\x00\x00"s;
}

// Start of image, an optional JFIF APP0 segment, then a start-of-frame segment (`sof` is its
// marker: 0xC0 baseline, 0xC2 progressive) with `components` components.
inline std::string jpeg(uint32_t width, uint32_t height, uint8_t sof = 0xC0, int components = 3,
                        bool jfif = true) {
  std::string out = "\xFF\xD8"s;
  if (jfif) out += "\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00"s;
  out += "\xFF"s + static_cast<char>(sof) + be16(8 + 3 * components) + "\x08" + be16(height) +
         be16(width) + static_cast<char>(components);
  for (int c = 1; c <= components; ++c) {
    out += std::string{static_cast<char>(c), c == 1 ? '\x22' : '\x11', c == 1 ? '\0' : '\x01'};
  }
  return out;
}

}  // namespace mx::test
