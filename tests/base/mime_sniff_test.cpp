// Sniffing by the WHATWG rules for a resource of unknown type: each pattern table's rows, the
// whitespace and tag-terminating rules of the HTML patterns, the MP4, WebM and MP3 frame
// algorithms, text versus binary bytes, and the 512-byte header limit.
#include "base/mime_sniff.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace mx {
namespace {

using namespace std::string_literals;

struct Case {
  const char* name;
  std::string data;
  std::string want;
};

void expectSniffs(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(sniffMime(c.data), c.want) << c.name;
}

constexpr const char* kHtml = "text/html";
constexpr const char* kText = "text/plain";
constexpr const char* kBinary = "application/octet-stream";

TEST(SniffMime, HtmlTagsAfterWhitespaceInAnyCaseWithATerminatingByte) {
  expectSniffs({
      {"doctype", "<!DOCTYPE HTML>", kHtml},
      {"doctype, lower case, space after", "<!doctype html lang=en>", kHtml},
      {"doctype, mixed case, leading whitespace", " \t\r\n\f<!DocType hTmL>", kHtml},
      {"html", "<html>", kHtml},
      {"head", "<HEAD >", kHtml},
      {"script", "<script>alert(1)</script>", kHtml},
      {"iframe", "<iframe src=x>", kHtml},
      {"h1", "<h1>Title</h1>", kHtml},
      {"div", "<div>", kHtml},
      {"font", "<FONT color=red>", kHtml},
      {"table", "<table>", kHtml},
      {"a", "<a href=x>", kHtml},
      {"style", "<style>", kHtml},
      {"title", "<title>", kHtml},
      {"b", "<B>", kHtml},
      {"body", "<body>", kHtml},
      {"br", "<br>", kHtml},
      {"p", "<p>", kHtml},
      {"comment", "<!-- note -->", kHtml},
      // The byte after the tag name must be a space or '>'.
      {"doctype at the very end", "<!DOCTYPE HTML", kText},
      {"doctype of another name", "<!DOCTYPE HTMLX>", kText},
      {"self-closing slash", "<br/>", kText},
      {"newline after the tag", "<p\n", kText},
      {"longer tag sharing a prefix", "<abbr>", kText},
      {"comment without the byte", "<!--x-->", kText},
      // Vertical tab is no whitespace byte here: the tag isn't seen, and the byte is binary.
      {"vertical tab before the tag", "\v<html>", kBinary},
      // A byte order mark isn't whitespace either; the text rule then takes it.
      {"UTF-8 BOM before the tag", "\xEF\xBB\xBF<html>", kText},
  });
}

TEST(SniffMime, XmlAndPdf) {
  expectSniffs({
      {"xml declaration", "<?xml version=\"1.0\"?>", "text/xml"},
      {"xml after whitespace", "\n  <?xml", "text/xml"},
      {"xml needs no terminating byte", "<?xmlfoo", "text/xml"},
      {"xml is case-sensitive", "<?XML version", kText},
      {"pdf", "%PDF-1.7\n%\xE2\xE3\xCF\xD3", "application/pdf"},
      {"pdf after whitespace is not pdf", " %PDF-1.7", kText},
      {"pdf without the dash", "%PDF", kText},
  });
}

TEST(SniffMime, PostScriptAndByteOrderMarks) {
  expectSniffs({
      {"postscript", "%!PS-Adobe-3.0\n", "application/postscript"},
      {"postscript, other case", "%!ps-adobe-3.0", kText},
      // The marks win over the NUL and control bytes that follow them.
      {"UTF-16BE", "\xFE\xFF\x00h\x00i"s, kText},
      {"UTF-16LE", "\xFF\xFEh\x00i\x00"s, kText},
      {"UTF-8", "\xEF\xBB\xBF\x01\x02"s, kText},
      {"UTF-16BE mark needs four bytes", "\xFE\xFF\x00"s, kBinary},
  });
}

TEST(SniffMime, Images) {
  expectSniffs({
      {"icon", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"cursor", "\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
      {"bmp", "BM\x36\x00\x00\x00"s, "image/bmp"},
      {"gif87a", "GIF87a\x01\x00\x01\x00"s, "image/gif"},
      {"gif89a", "GIF89a\x01\x00\x01\x00"s, "image/gif"},
      {"gif88a", "GIF88a", kText},
      {"webp", "RIFF\x24\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"webp lossless", "RIFF\x24\x00\x00\x00WEBPVP8L"s, "image/webp"},
      {"png", "\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR"s, "image/png"},
      {"png signature cut short", "\x89PNG\r\n\x1A"s, kBinary},
      {"jpeg", "\xFF\xD8\xFF\xE0\x00\x10JFIF"s, "image/jpeg"},
      {"jpeg start without a marker after it", "\xFF\xD8\x00"s, kBinary},
  });
}

// An MP3 stream without a tag: `header` at 0 and again where its frame of `frameLength`
// bytes ends, zero bytes between (binary, so a miss shows as octet-stream).
std::string mp3Frames(const std::string& header, size_t frameLength) {
  std::string data(frameLength, '\0');
  data.replace(0, header.size(), header);
  return data + header;
}

TEST(SniffMime, AudioAndVideoPatterns) {
  expectSniffs({
      {"aiff",
       "FORM\x00\x00\x10\x00"
       "AIFFCOMM"s,
       "audio/aiff"},
      {"aiff-c is not aiff",
       "FORM\x00\x00\x10\x00"
       "AIFC"s,
       kBinary},
      {"mp3 with ID3", "ID3\x04\x00\x00"s, "audio/mpeg"},
      {"ogg", "OggS\x00\x02"s, "application/ogg"},
      {"ogg without the NUL", "OggS\x01"s, kBinary},
      {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"midi with another header length", "MThd\x00\x00\x00\x07"s, kBinary},
      {"avi",
       "RIFF\x00\x10\x00\x00"
       "AVI LIST"s,
       "video/avi"},
      {"wave", "RIFF\x24\x08\x00\x00WAVEfmt "s, "audio/wave"},
  });
}

TEST(SniffMime, Mp4FileTypeBox) {
  const std::string mp4 = "video/mp4";
  expectSniffs({
      {"major brand mp42",
       "\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00isommp42"s,
       mp4},
      {"mp4 among the compatible brands",
       "\x00\x00\x00\x1C"
       "ftypisom\x00\x00\x02\x00isomiso2mp41"s,
       mp4},
      {"box larger than the data keeps the rest unread",
       "\x00\x00\x00\x20"
       "ftypmp42\x00\x00\x00\x00"s,
       kBinary},
      {"box size not a multiple of four",
       "\x00\x00\x00\x19"
       "ftypmp42\x00\x00\x00\x00isommp42\x00"s,
       kBinary},
      {"no mp4 brand",
       "\x00\x00\x00\x14"
       "ftypqt  \x00\x00\x02\x00qt  "s,
       kBinary},
      // The brand's version (bytes 12-15) is skipped even when it spells "mp4".
      {"mp4 only in the version field",
       "\x00\x00\x00\x14"
       "ftypisommp4 isom"s,
       kBinary},
      {"another first box",
       "\x00\x00\x00\x18"
       "moovmp42\x00\x00\x00\x00isommp42"s,
       kBinary},
      {"shorter than a box header",
       "\x00\x00\x00\x08"
       "ftyp"s,
       kBinary},
  });
}

TEST(SniffMime, WebmDocType) {
  // An EBML header: version elements, then DocType (0x4282) with a 1-byte size.
  const std::string ebml = "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\xF7\x81\x01\x42\xF2\x81\x04"s;
  expectSniffs({
      {"webm", ebml + "\x42\x82\x84webm\x42\x87\x81\x02"s, "video/webm"},
      {"webm padded with zeros", ebml + "\x42\x82\x86\x00\x00webm\x42\x87"s, "video/webm"},
      {"two-byte size", ebml + "\x42\x82\x40\x04webm\x42\x87"s, "video/webm"},
      {"matroska", ebml + "\x42\x82\x88matroska\x42\x87\x81\x02"s, kBinary},
      {"webm ending the data", ebml + "\x42\x82\x84webm"s, kBinary},
      {"DocType past the first 38 bytes",
       "\x1A\x45\xDF\xA3\xA3"s + std::string(40, '\xEC') + "\x42\x82\x84webm\x42\x87"s, kBinary},
      {"no EBML magic", "\x1A\x45\xDF\xA4\x42\x82\x84webm\x42\x87"s, kBinary},
  });
}

TEST(SniffMime, Mp3FramesWithoutId3) {
  // Layer III frame lengths: 144 * bit rate / sample rate (+1 padded) for MPEG-1, 72 * ... for
  // MPEG-2 and 2.5, whose sample rates are a half and a quarter of MPEG-1's.
  const std::string mpeg = "audio/mpeg";
  expectSniffs({
      {"MPEG-1, 128 kbit/s, 44.1 kHz", mp3Frames("\xFF\xFB\x90\x64"s, 417), mpeg},
      {"MPEG-1, padded", mp3Frames("\xFF\xFB\x92\x64"s, 418), mpeg},
      {"MPEG-1, 64 kbit/s, 48 kHz", mp3Frames("\xFF\xFB\x54\x00"s, 192), mpeg},
      {"MPEG-1, 32 kbit/s, 32 kHz", mp3Frames("\xFF\xFB\x18\x00"s, 144), mpeg},
      {"MPEG-2, 64 kbit/s, 22.05 kHz", mp3Frames("\xFF\xF3\x80\x00"s, 208), mpeg},
      {"MPEG-2.5, 32 kbit/s, 8 kHz", mp3Frames("\xFF\xE3\x48\x00"s, 288), mpeg},
      {"second header one byte late", mp3Frames("\xFF\xFB\x90\x64"s, 418), kBinary},
      {"second header one byte early", mp3Frames("\xFF\xFB\x90\x64"s, 416), kBinary},
      {"one frame only", std::string("\xFF\xFB\x90\x64"s) + std::string(500, '\0'), kBinary},
      {"Layer II", mp3Frames("\xFF\xFD\x90\x00"s, 417), kBinary},
      {"reserved layer", mp3Frames("\xFF\xF9\x90\x00"s, 417), kBinary},
      {"bad bit rate", mp3Frames("\xFF\xFB\xF0\x00"s, 417), kBinary},
      {"free-format bit rate", mp3Frames("\xFF\xFB\x00\x00"s, 4), kBinary},
      {"reserved sample rate", mp3Frames("\xFF\xFB\x9C\x00"s, 417), kBinary},
      // Version bits 01 are reserved: no frame length, whichever rate table were taken.
      {"reserved version", mp3Frames("\xFF\xEB\x90\x00"s, 130), kBinary},
      {"sync bits missing", mp3Frames("\xFF\x1B\x90\x00"s, 417), kBinary},
      // 320 kbit/s frames are 1044 bytes: the second header lies past the sniffed bytes.
      {"second frame past 512 bytes", mp3Frames("\xFF\xFB\xE0\x00"s, 1044), kBinary},
  });
}

TEST(SniffMime, Archives) {
  expectSniffs({
      {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"gzip without deflate", "\x1F\x8B\x07\x00"s, kBinary},
      {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
      {"empty zip is not a zip here", "PK\x05\x06"s, kBinary},
      {"rar 4", "Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
      {"rar 5 has another signature", "Rar!\x1A\x07\x01\x00"s, kBinary},
  });
}

TEST(SniffMime, TextUnlessABinaryDataByte) {
  std::vector<Case> cases = {
      {"empty", "", kText},
      {"plain words", "Hello, world", kText},
      {"utf-8 letters", "Xin ch\xC3\xA0o", kText},
      {"high bytes", "\x80\xFE\xFF\xC0", kText},
      {"tab, line feed, form feed, return, escape", "a\tb\nc\fd\re\x1B", kText},
      {"json", "{\"a\": [1, 2]}", kText},
      {"a lone '<'", "<", kText},
      {"delete", "a\x7F", kText},
  };
  for (int b : {0x00, 0x01, 0x07, 0x08, 0x0B, 0x0E, 0x0F, 0x19, 0x1A, 0x1C, 0x1D, 0x1F}) {
    cases.push_back(
        {"binary byte", "text" + std::string(1, static_cast<char>(b)) + "text", kBinary});
  }
  for (int b : {0x09, 0x0A, 0x0C, 0x0D, 0x1B, 0x20}) {
    cases.push_back({"text byte", "text" + std::string(1, static_cast<char>(b)) + "text", kText});
  }
  expectSniffs(cases);
}

TEST(SniffMime, OnlyTheFirst512BytesCount) {
  expectSniffs({
      {"tag ending at byte 512", std::string(506, ' ') + "<html>" + std::string(10, '\0'), kHtml},
      {"tag crossing byte 512", std::string(507, ' ') + "<html>", kText},
      {"tag past byte 512", std::string(512, ' ') + "<html>", kText},
      {"binary byte as the 513th byte", std::string(512, 'a') + '\0', kText},
      {"binary byte as the 512th byte", std::string(511, 'a') + '\0', kBinary},
      {"pdf signature, then binary data", "%PDF-1.4\n" + std::string(1000, '\0'),
       "application/pdf"},
  });
}

}  // namespace
}  // namespace mx
