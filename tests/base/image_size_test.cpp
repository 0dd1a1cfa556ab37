// Image sizes from JPEG, PNG and GIF headers built byte by byte; broken, cut-short and other
// formats' headers give nothing.
#include "base/image_size.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

namespace mx {
namespace {

using namespace std::string_literals;

std::string be16(uint32_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
std::string le16(uint32_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
std::string be32(uint32_t v) { return be16(v >> 16) + be16(v & 0xFFFF); }

const std::string kPngSignature = "\x89PNG\r\n\x1A\n";

// The signature and an IHDR chunk (its CRC left zero: a header scan stops at the fields).
std::string png(uint32_t width, uint32_t height, uint8_t bitDepth = 8, uint8_t colorType = 2) {
  return kPngSignature + be32(13) + "IHDR" + be32(width) + be32(height) +
         static_cast<char>(bitDepth) + static_cast<char>(colorType) + "\x00\x00\x00"s + be32(0);
}

// The header and logical screen descriptor (no global colour table).
std::string gif(const std::string& version, uint32_t width, uint32_t height) {
  return "GIF" + version + le16(width) + le16(height) + "\x00\x00\x00"s;
}

// Start of image, an optional JFIF APP0 segment, then a start-of-frame segment (`sof` is its
// marker: 0xC0 baseline, 0xC2 progressive) with `components` components.
std::string jpeg(uint32_t width, uint32_t height, uint8_t sof = 0xC0, int components = 3,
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

TEST(ImageSize, ReadsTheHeadersOfJpegPngAndGif) {
  struct Case {
    const char* name;
    std::string data;
    int width;
    int height;
  } cases[] = {
      {"png rgb", png(640, 480), 640, 480},
      {"png 1x1 grey, 1 bit", png(1, 1, 1, 0), 1, 1},
      {"png tall rgba", png(3, 4000, 8, 6), 3, 4000},
      {"png with data after the header", png(20, 10) + std::string(100, 'x'), 20, 10},
      {"gif89a", gif("89a", 320, 200), 320, 200},
      {"gif87a", gif("87a", 1, 65535), 1, 65535},
      {"jpeg baseline with JFIF", jpeg(1920, 1080), 1920, 1080},
      {"jpeg grey without JFIF", jpeg(17, 9, 0xC0, 1, false), 17, 9},
      {"jpeg progressive", jpeg(800, 600, 0xC2), 800, 600},
      {"jpeg extended", jpeg(65535, 2, 0xC1), 65535, 2},
  };
  for (const auto& c : cases) {
    std::optional<ImageSize> size = imageSize(c.data);
    ASSERT_TRUE(size.has_value()) << c.name;
    EXPECT_EQ(size->width, c.width) << c.name;
    EXPECT_EQ(size->height, c.height) << c.name;
  }
}

TEST(ImageSize, NothingForBrokenHeadersAndOtherFormats) {
  std::string pngGarbageChunk = png(640, 480);
  pngGarbageChunk.replace(12, 4, "IHDX");
  std::string pngHalfIhdr = png(640, 480).substr(0, 20);
  std::string gifNoHeight = gif("89a", 320, 200).substr(0, 8);

  struct Case {
    const char* name;
    std::string data;
  } cases[] = {
      {"empty", ""},
      {"text", "hello, this is not an image"},
      {"png signature alone", kPngSignature},
      {"png cut inside IHDR", pngHalfIhdr},
      {"png whose first chunk isn't IHDR", pngGarbageChunk},
      {"png with garbage IHDR fields", kPngSignature + be32(13) + "IHDR" + std::string(13, '\xEE')},
      {"png with zero width", png(0, 480)},
      {"png with zero height", png(640, 0)},
      {"png with a bad bit depth", png(640, 480, 7)},
      {"png with a bad colour type", png(640, 480, 8, 5)},
      {"png past the size limit", png(1u << 30, 1u << 30)},
      {"gif of another version", gif("88a", 320, 200)},
      {"gif cut before its height", gifNoHeight},
      {"gif with zero width", gif("89a", 0, 200)},
      {"gif with zero height", gif("89a", 320, 0)},
      {"jpeg start of image alone", "\xFF\xD8"s},
      {"jpeg cut inside the frame header", jpeg(1920, 1080).substr(0, 28)},
      {"jpeg with zero height", jpeg(1920, 0)},
      {"jpeg with zero width", jpeg(0, 1080)},
      {"jpeg with two components", jpeg(100, 100, 0xC0, 2)},
      {"bmp", "BM\x3A\x00\x00\x00\x00\x00\x00\x00\x36\x00\x00\x00\x28\x00\x00\x00"s + le16(1) +
                  "\x00\x00"s + le16(1) + "\x00\x00\x01\x00\x18\x00"s + std::string(24, '\0')},
      {"webp",
       "RIFF\x24\x00\x00\x00WEBPVP8X\x0A\x00\x00\x00\x00\x00\x00\x00\x3F\x00\x00\x3F"
       "\x00\x00"s},
  };
  for (const auto& c : cases) EXPECT_FALSE(imageSize(c.data).has_value()) << c.name;
}

// The readers take an int length: data past INT_MAX bytes is refused outright, not cut to a
// length that wraps (here 4 GiB + 64 would wrap to 64, a valid PNG's worth of bytes).
TEST(ImageSize, NothingForDataLongerThanAnInt) {
  const size_t length = (size_t{1} << 32) + 64;
  void* mapped = mmap(nullptr, length, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  std::string header = png(640, 480);
  std::memcpy(mapped, header.data(), header.size());
  std::string_view data(static_cast<const char*>(mapped), length);

  EXPECT_TRUE(imageSize(data.substr(0, 64)).has_value());  // the same bytes, a small length
  EXPECT_FALSE(imageSize(data).has_value());
  munmap(mapped, length);
}

}  // namespace
}  // namespace mx
