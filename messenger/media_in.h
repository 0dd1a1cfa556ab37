// One file the host hands over for sending, and the name and type it is uploaded under.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace mx {

struct MediaIn {
  std::string Data;  // the file's bytes; never empty
  std::string Ext;   // file name extension with its dot, in the case given, e.g. ".jpg"
  bool IsVideo = false;
  std::string Caption;  // trimmed
  std::string Thumb;    // a video's preview image; may be empty
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t Dur = 0;      // seconds
  bool IsFile = false;  // a document, sent as an attachment rather than as a picture
  std::string Name;     // the file's own name, as the user picked it

  bool isPhoto() const { return !IsVideo && !IsFile; }
};

// A message's media as the host gets it: the bytes and their media type. The bytes are shared,
// so a fresh download can be written to the media cache while the caller still reads them.
struct MediaBytes {
  std::shared_ptr<const std::string> bytes;  // never null
  std::string mime;
  // When a download encoded the bytes as they arrived (an Instagram link's): the lead the caller
  // asked for, then their Base64, with room to spare for a short text after it. Else the caller
  // encodes bytes.
  std::optional<std::string> b64;
};

// The name the file is uploaded under: a document's own name (trimmed), else "tep" + Ext; a
// video "video" + Ext; a photo "photo" + Ext.
std::string fileName(const MediaIn& m);
// The media type: from the extension (any case) when it is a known one, else sniffed from the
// bytes.
std::string mime(const MediaIn& m);

}  // namespace mx
