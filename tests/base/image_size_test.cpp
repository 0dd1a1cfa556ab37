// Image sizes from JPEG, PNG and GIF headers built byte by byte; broken, cut-short and other
// formats' headers give nothing (data longer than an int: image_size_posix_test.cpp).
#include "base/image_size.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "tests/base/image_headers.h"

namespace mx::test {
namespace {

using namespace std::string_literals;

// A quantization table, a Huffman table, a restart interval and a comment, as encoders put them
// before the frame header.
const std::string kJpegTables = "\xFF\xDB\x00\x43\x00"s + std::string(64, '\x01') +
                                "\xFF\xC4\x00\x14\x00"s + "\x01"s + std::string(15, '\0') +
                                "\x00"s + "\xFF\xDD\x00\x04\x00\x10"s + "\xFF\xFE\x00\x05hi!"s;

// Rows that put segments ahead of the frame drop the helper's own start of image with substr(2),
// so the data has just one. The fill-byte row uses substr(3): its prefix ends in three 0xFF bytes,
// two of fill and one that stands in for the APP0 marker's own. The 65535 rows are the largest
// side a 16-bit GIF or JPEG field holds.
TEST(ImageSize, ReadsTheHeadersOfJpegPngAndGif) {
  struct Case {
    const char* name;
    // A std::string, not a C string, because the headers hold NUL bytes that would end one early.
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
      {"jpeg with tables, a restart interval and a comment first",
       "\xFF\xD8"s + kJpegTables + jpeg(64, 48).substr(2), 64, 48},
      // Its code counts add up to 16 * 255: a reader that builds the table overruns it.
      {"jpeg with a Huffman table of too many codes first",
       "\xFF\xD8\xFF\xC4"s + be16(2 + 1 + 16) + "\x00"s + std::string(16, '\xFF') +
           jpeg(5, 7).substr(2),
       5, 7},
      {"jpeg with fill bytes before a marker", "\xFF\xD8\xFF\xFF\xFF"s + jpeg(9, 8).substr(3), 9,
       8},
  };
  for (const auto& c : cases) {
    std::optional<ImageSize> size = imageSize(c.data);
    // Must be an ASSERT: the lines below dereference the optional, so a miss ends the test here.
    ASSERT_TRUE(size.has_value()) << c.name;
    // JPEG stores height before width, PNG and GIF the reverse. Every row but the 1x1 one has
    // unequal sides, so swapped fields would show.
    EXPECT_EQ(size->width, c.width) << c.name;
    EXPECT_EQ(size->height, c.height) << c.name;
  }
}

// The frame header of jpeg(...) with the byte `at` bytes after the frame marker's 0xFF set.
std::string jpegWith(std::string jpg, size_t at, char byte) {
  // Counting from the 0xFF: 2-3 segment length, 4 sample precision, 5-6 height, 7-8 width, 9
  // component count, then three bytes per component, so 11 is the first one's sampling factors and
  // 12 its quantization table. Needs a baseline frame (0xC0): with no match, npos + 4 would wrap
  // to 3 and change the wrong byte.
  jpg.at(jpg.find("\xFF\xC0"s) + at) = byte;
  return jpg;
}

// The oversized PNG has sides of 1 << 30, which still fit an int, so it takes a limit on size, not
// a failed conversion, to refuse it.
TEST(ImageSize, NothingForBrokenHeadersAndOtherFormats) {
  std::string pngGarbageChunk = png(640, 480);
  // The chunk type follows the 8-byte signature and 4-byte length; width and height stay valid.
  pngGarbageChunk.replace(12, 4, "IHDX");
  // Bytes 16-19 are the width, so the cut falls right before the height.
  std::string pngHalfIhdr = png(640, 480).substr(0, 20);
  // Six bytes of signature and version, then two of width.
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
      {"jpeg lossless", jpeg(100, 100, 0xC3)},
      {"jpeg of 12-bit samples", jpegWith(jpeg(100, 100), 4, '\x0C')},
      {"jpeg with a sampling factor of 0", jpegWith(jpeg(100, 100), 11, '\x01')},
      {"jpeg with quantization table 4", jpegWith(jpeg(100, 100), 12, '\x04')},
      {"jpeg frame length not its components'", jpegWith(jpeg(100, 100), 3, '\x10')},
      {"jpeg segment running past the end", "\xFF\xD8\xFF\xE0\x40\x00JFIF"s},
      {"jpeg with image data before a frame", "\xFF\xD8\xFF\xDA\x00\x02"s + jpeg(1, 1)},
      {"jpeg without a marker after the start", "\xFF\xD8\x00"s + jpeg(1, 1)},
      {"bmp", "BM\x3A\x00\x00\x00\x00\x00\x00\x00\x36\x00\x00\x00\x28\x00\x00\x00"s + le16(1) +
                  "\x00\x00"s + le16(1) + "\x00\x00\x01\x00\x18\x00"s + std::string(24, '\0')},
      {"webp",
       "RIFF\x24\x00\x00\x00WEBPVP8X\x0A\x00\x00\x00\x00\x00\x00\x00\x3F\x00\x00\x3F"
       "\x00\x00"s},
  };
  // No value is read here, so EXPECT lets the remaining rows run after a failure.
  for (const auto& c : cases) EXPECT_FALSE(imageSize(c.data).has_value()) << c.name;
}

}  // namespace
}  // namespace mx::test
