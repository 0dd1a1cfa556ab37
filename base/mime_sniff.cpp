// The WHATWG MIME Sniffing Standard's rules for identifying a resource of unknown type, with
// scriptable types (HTML, XML, PDF) sniffed too. The pattern tables below are the standard's,
// byte for byte: a pattern, its mask (0xFF: exact, 0xDF: ASCII letter in either case, 0x00: any
// byte) and whether leading whitespace bytes are skipped first.
#include "base/mime_sniff.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace mx {
namespace {

using namespace std::string_view_literals;

// The resource header: what a caller of a file of unknown type has to go by.
constexpr size_t kHeaderSize = 512;

struct Pattern {
  std::string_view bytes;
  std::string_view mask;
  std::string_view type;
  bool skipWhitespace = false;
  // The pattern must be followed by a tag-terminating byte (space or '>').
  bool tagTerminated = false;
};

constexpr bool isWhitespaceByte(uint8_t b) {
  return b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20;
}

constexpr bool isTagTerminatingByte(uint8_t b) { return b == 0x20 || b == 0x3E; }

// 0x00-0x08, 0x0B, 0x0E-0x1A and 0x1C-0x1F: control bytes that plain text doesn't hold (tab,
// line feed, form feed, carriage return and escape are allowed).
constexpr bool isBinaryDataByte(uint8_t b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

uint8_t at(std::string_view data, size_t i) { return static_cast<uint8_t>(data[i]); }

bool matches(std::string_view data, const Pattern& p) {
  size_t need = p.bytes.size() + (p.tagTerminated ? 1 : 0);
  size_t s = 0;
  if (p.skipWhitespace) {
    while (s < data.size() && isWhitespaceByte(at(data, s))) ++s;
  }
  if (data.size() - s < need) return false;
  for (size_t i = 0; i < p.bytes.size(); ++i) {
    if ((at(data, s + i) & static_cast<uint8_t>(p.mask[i])) != static_cast<uint8_t>(p.bytes[i])) {
      return false;
    }
  }
  return !p.tagTerminated || isTagTerminatingByte(at(data, s + p.bytes.size()));
}

template <size_t N>
std::string_view firstMatch(std::string_view data, const std::array<Pattern, N>& table) {
  for (const Pattern& p : table) {
    if (matches(data, p)) return p.type;
  }
  return {};
}

// HTML, XML and PDF: the types a page could run script in.
constexpr std::array<Pattern, 19> kScriptable{{
    {"<!DOCTYPE HTML"sv, "\xFF\xFF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xFF\xDF\xDF\xDF\xDF"sv, "text/html",
     true, true},
    {"<HTML"sv, "\xFF\xDF\xDF\xDF\xDF"sv, "text/html", true, true},
    {"<HEAD"sv, "\xFF\xDF\xDF\xDF\xDF"sv, "text/html", true, true},
    {"<SCRIPT"sv, "\xFF\xDF\xDF\xDF\xDF\xDF\xDF"sv, "text/html", true, true},
    {"<IFRAME"sv, "\xFF\xDF\xDF\xDF\xDF\xDF\xDF"sv, "text/html", true, true},
    {"<H1"sv, "\xFF\xDF\xFF"sv, "text/html", true, true},
    {"<DIV"sv, "\xFF\xDF\xDF\xDF"sv, "text/html", true, true},
    {"<FONT"sv, "\xFF\xDF\xDF\xDF\xDF"sv, "text/html", true, true},
    {"<TABLE"sv, "\xFF\xDF\xDF\xDF\xDF\xDF"sv, "text/html", true, true},
    {"<A"sv, "\xFF\xDF"sv, "text/html", true, true},
    {"<STYLE"sv, "\xFF\xDF\xDF\xDF\xDF\xDF"sv, "text/html", true, true},
    {"<TITLE"sv, "\xFF\xDF\xDF\xDF\xDF\xDF"sv, "text/html", true, true},
    {"<B"sv, "\xFF\xDF"sv, "text/html", true, true},
    {"<BODY"sv, "\xFF\xDF\xDF\xDF\xDF"sv, "text/html", true, true},
    {"<BR"sv, "\xFF\xDF\xDF"sv, "text/html", true, true},
    {"<P"sv, "\xFF\xDF"sv, "text/html", true, true},
    {"<!--"sv, "\xFF\xFF\xFF\xFF"sv, "text/html", true, true},
    {"<?xml"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "text/xml", true, false},
    {"%PDF-"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/pdf"},
}};

constexpr std::array<Pattern, 4> kNonScriptable{{
    {"%!PS-Adobe-"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "application/postscript"},
    {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain"},  // UTF-16BE byte order mark
    {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain"},  // UTF-16LE byte order mark
    {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain"},  // UTF-8 byte order mark
}};

constexpr std::array<Pattern, 8> kImages{{
    {"\x00\x00\x01\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"},  // Windows icon
    {"\x00\x00\x02\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"},  // Windows cursor
    {"BM"sv, "\xFF\xFF"sv, "image/bmp"},
    {"GIF87a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"},
    {"GIF89a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     "image/webp"},
    {"\x89PNG\r\n\x1A\n"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/png"},
    {"\xFF\xD8\xFF"sv, "\xFF\xFF\xFF"sv, "image/jpeg"},
}};

constexpr std::array<Pattern, 6> kAudioVideo{{
    {"FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    {"ID3"sv, "\xFF\xFF\xFF"sv, "audio/mpeg"},
    {"OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "audio/midi"},
    {"RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "audio/wave"},
}};

constexpr std::array<Pattern, 3> kArchives{{
    {"\x1F\x8B\x08"sv, "\xFF\xFF\xFF"sv, "application/x-gzip"},
    {"PK\x03\x04"sv, "\xFF\xFF\xFF\xFF"sv, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "application/x-rar-compressed"},
}};

// Every pattern has a mask of its own length, and no masked-out bit set (such a pattern could
// never match).
template <size_t N>
constexpr bool wellFormed(const std::array<Pattern, N>& table) {
  for (const Pattern& p : table) {
    if (p.bytes.size() != p.mask.size()) return false;
    for (size_t i = 0; i < p.bytes.size(); ++i) {
      if ((p.bytes[i] & p.mask[i]) != p.bytes[i]) return false;
    }
  }
  return true;
}
static_assert(wellFormed(kScriptable) && wellFormed(kNonScriptable) && wellFormed(kImages) &&
              wellFormed(kAudioVideo) && wellFormed(kArchives));

uint32_t bigEndian32(std::string_view data, size_t i) {
  return uint32_t{at(data, i)} << 24 | uint32_t{at(data, i + 1)} << 16 |
         uint32_t{at(data, i + 2)} << 8 | uint32_t{at(data, i + 3)};
}

// An ISO media file whose leading "ftyp" box names an "mp4" brand, major or compatible.
bool matchesMp4(std::string_view data) {
  if (data.size() < 12) return false;
  uint32_t boxSize = bigEndian32(data, 0);
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  if (data.substr(8, 3) == "mp4") return true;
  // Byte 12 starts the major brand's version, which is skipped; the compatible brands follow.
  // boxSize is a multiple of 4 within the data, so every 3-byte read stays inside it.
  for (size_t i = 16; i < boxSize; i += 4) {
    if (data.substr(i, 3) == "mp4") return true;
  }
  return false;
}

// The length of the EBML variable-size integer whose first byte is `first`: one more than
// the number of leading zero bits, at most 8.
size_t vintLength(uint8_t first, size_t dataSize) {
  size_t length = 1;
  for (uint8_t mask = 0x80; length < 8 && length < dataSize; mask >>= 1, ++length) {
    if (first & mask) break;
  }
  return length;
}

// "webm" at `offset`, possibly preceded by zero bytes.
bool matchesPaddedWebm(std::string_view data, size_t offset) {
  while (offset < data.size() && data[offset] == '\0') ++offset;
  return data.substr(offset, 4) == "webm";
}

// A Matroska file (EBML header) whose DocType element (ID 0x4282), found among its first
// 38 bytes, says "webm".
bool matchesWebm(std::string_view data) {
  if (data.size() < 4 || data.substr(0, 4) != "\x1A\x45\xDF\xA3"sv) return false;
  for (size_t i = 4; i < data.size() && i < 38; ++i) {
    if (i + 1 >= data.size() || at(data, i) != 0x42 || at(data, i + 1) != 0x82) continue;
    i += 2;
    if (i >= data.size()) return false;
    i += vintLength(at(data, i), data.size());  // the element's data size
    if (i + 4 >= data.size()) return false;
    if (matchesPaddedWebm(data, i)) return true;
  }
  return false;
}

// MPEG audio Layer III frame headers (four bytes at `s`): sync bits, layer, bit rate index and
// sample rate index.
bool isMp3FrameHeader(std::string_view data, size_t s) {
  if (s + 4 > data.size()) return false;
  uint8_t b1 = at(data, s + 1);
  uint8_t b2 = at(data, s + 2);
  if (at(data, s) != 0xFF || (b1 & 0xE0) != 0xE0) return false;
  if (((b1 & 0x06) >> 1) != 1) return false;  // 01 is Layer III; 00 is reserved
  if ((b2 >> 4) == 15) return false;          // bad bit rate
  return ((b2 & 0x0C) >> 2) != 3;             // reserved sample rate
}

// The length in bytes of the Layer III frame whose header is at `s`; 0 for a reserved
// version or the free-format bit rate, whose length the header doesn't give.
size_t mp3FrameLength(std::string_view data, size_t s) {
  static constexpr std::array<uint32_t, 15> kMpeg1Rates{0,      32000,  40000,  48000,  56000,
                                                        64000,  80000,  96000,  112000, 128000,
                                                        160000, 192000, 224000, 256000, 320000};
  static constexpr std::array<uint32_t, 15> kMpeg2Rates{0,     8000,   16000,  24000,  32000,
                                                        40000, 48000,  56000,  64000,  80000,
                                                        96000, 112000, 128000, 144000, 160000};
  static constexpr std::array<uint32_t, 3> kSampleRates{44100, 48000, 32000};

  uint8_t b1 = at(data, s + 1);
  uint8_t b2 = at(data, s + 2);
  unsigned version = (b1 & 0x18) >> 3;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5, 1: reserved
  if (version == 1) return 0;
  bool mpeg1 = version == 3;
  uint32_t bitRate = (mpeg1 ? kMpeg1Rates : kMpeg2Rates)[b2 >> 4];
  uint32_t sampleRate = kSampleRates[(b2 & 0x0C) >> 2];
  if (version == 2) sampleRate /= 2;
  if (version == 0) sampleRate /= 4;
  uint32_t samplesPerEighth = mpeg1 ? 144 : 72;  // 1152 or 576 samples per frame, over 8 bits
  uint32_t padding = (b2 & 0x02) >> 1;
  return samplesPerEighth * bitRate / sampleRate + padding;
}

// An MP3 stream without an ID3 tag: a Layer III frame header at the start and another one
// right where that frame ends.
bool matchesMp3WithoutId3(std::string_view data) {
  if (!isMp3FrameHeader(data, 0)) return false;
  size_t length = mp3FrameLength(data, 0);
  if (length < 4 || length > data.size()) return false;
  return isMp3FrameHeader(data, length);
}

std::string_view sniffAudioVideo(std::string_view header) {
  if (auto type = firstMatch(header, kAudioVideo); !type.empty()) return type;
  if (matchesMp4(header)) return "video/mp4";
  if (matchesWebm(header)) return "video/webm";
  if (matchesMp3WithoutId3(header)) return "audio/mpeg";
  return {};
}

}  // namespace

std::string sniffMime(std::string_view data) {
  std::string_view header = data.substr(0, kHeaderSize);
  std::string_view type = firstMatch(header, kScriptable);
  if (type.empty()) type = firstMatch(header, kNonScriptable);
  if (type.empty()) type = firstMatch(header, kImages);
  if (type.empty()) type = sniffAudioVideo(header);
  if (type.empty()) type = firstMatch(header, kArchives);
  if (!type.empty()) return std::string(type);
  for (char c : header) {
    if (isBinaryDataByte(static_cast<uint8_t>(c))) return "application/octet-stream";
  }
  return "text/plain";
}

}  // namespace mx
