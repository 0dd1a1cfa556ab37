#include "base/image_size.h"

#include <climits>

// stb_image is header-only: this file compiles its own private copy (static functions) with
// only the PNG and GIF header readers, so no other format's parser is reachable from here.
// JPEG headers are read below instead: stb's JPEG header reader builds the Huffman tables it
// meets before the frame header, and a table whose code counts add up to more than 256 writes
// past the end of its array.
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_PNG
#define STBI_ONLY_GIF
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STBI_NO_FAILURE_STRINGS

#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Weverything"
#elif defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#endif
#include <stb_image.h>
#if defined(__clang__)
#pragma clang diagnostic pop
#elif defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace mx {
namespace {

unsigned be16(std::string_view d, size_t at) {
  return static_cast<unsigned>(static_cast<unsigned char>(d[at])) << 8 |
         static_cast<unsigned char>(d[at + 1]);
}

// A JPEG's frame header (baseline, extended or progressive), after the segments that may come
// before it (tables, restart interval, application data, comments), each skipped by its length.
// The frame must be 8-bit with 1, 3 or 4 components of sampling factors 1 to 4 and quantization
// tables 0 to 3, as decoders accept.
std::optional<ImageSize> jpegSize(std::string_view d) {
  size_t i = 2;  // past the start of image
  for (;;) {
    if (i >= d.size() || static_cast<unsigned char>(d[i]) != 0xFF) return std::nullopt;
    while (i < d.size() && static_cast<unsigned char>(d[i]) == 0xFF) ++i;  // fill bytes
    if (i + 3 > d.size()) return std::nullopt;
    const unsigned marker = static_cast<unsigned char>(d[i]);
    const size_t length = be16(d, i + 1);  // counts itself, not the marker
    const size_t start = i + 1;
    if (length < 2 || start + length > d.size()) return std::nullopt;
    if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2) {
      if (length < 11) return std::nullopt;
      const unsigned precision = static_cast<unsigned char>(d[start + 2]);
      const unsigned height = be16(d, start + 3), width = be16(d, start + 5);
      const unsigned components = static_cast<unsigned char>(d[start + 7]);
      if (precision != 8 || width == 0 || height == 0) return std::nullopt;
      if (components != 1 && components != 3 && components != 4) return std::nullopt;
      if (length != 8 + 3 * components) return std::nullopt;
      for (unsigned c = 0; c < components; ++c) {
        const unsigned sampling = static_cast<unsigned char>(d[start + 9 + 3 * c]);
        const unsigned table = static_cast<unsigned char>(d[start + 10 + 3 * c]);
        const unsigned h = sampling >> 4, v = sampling & 15;
        if (h < 1 || h > 4 || v < 1 || v > 4 || table > 3) return std::nullopt;
      }
      return ImageSize{static_cast<int>(width), static_cast<int>(height)};
    }
    const bool skippable = marker == 0xC4 || marker == 0xDB || marker == 0xDD || marker == 0xFE ||
                           (marker >= 0xE0 && marker <= 0xEF);
    if (!skippable) return std::nullopt;  // another frame type, or image data before a frame
    i = start + length;
  }
}

}  // namespace

std::optional<ImageSize> imageSize(std::string_view data) {
  if (data.empty() || data.size() > static_cast<size_t>(INT_MAX)) return std::nullopt;
  if (data.size() >= 2 && static_cast<unsigned char>(data[0]) == 0xFF &&
      static_cast<unsigned char>(data[1]) == 0xD8) {
    return jpegSize(data);
  }
  int width = 0;
  int height = 0;
  int components = 0;
  if (!stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(data.data()),
                             static_cast<int>(data.size()), &width, &height, &components)) {
    return std::nullopt;
  }
  if (width <= 0 || height <= 0) return std::nullopt;
  return ImageSize{width, height};
}

}  // namespace mx
