/*
 * Derives the upload name and the media type of a file about to be sent. Both functions only read
 * the MediaIn: the name depends on its flags, while the type comes from the extension, and the
 * bytes are sniffed only when the table has no match.
 */
#include "messenger/media_in.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "base/fold.h"
#include "base/mime_sniff.h"

namespace mx {
namespace {

// Keys are lower case and include the dot, because mime compares them for equality with a
// lower-cased Ext; a key written otherwise would never match.
constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".png", "image/png"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".mp4", "video/mp4"},
    {".mov", "video/quicktime"},
    {".webm", "video/webm"},
    {".pdf", "application/pdf"},
    {".doc", "application/msword"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".xls", "application/vnd.ms-excel"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".ppt", "application/vnd.ms-powerpoint"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {".txt", "text/plain"},
    {".csv", "text/csv"},
    {".zip", "application/zip"},
    {".rar", "application/vnd.rar"},
};

}  // namespace

std::string fileName(const MediaIn& m) {
  if (m.IsFile) {
    // Trimmed before the emptiness test, so a name of blanks alone falls back too: with Ext ".pdf"
    // it becomes "tep.pdf".
    std::string_view own = trimSpace(m.Name);
    return own.empty() ? "tep" + m.Ext : std::string(own);
  }
  return (m.IsVideo ? "video" : "photo") + m.Ext;
}

std::string mime(const MediaIn& m) {
  std::string ext = m.Ext;
  // Extensions are ASCII; anything else simply isn't in the table.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
  });
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return std::string(type);
  }
  // An empty extension ends up here as well.
  return sniffMime(m.Data);
}

}  // namespace mx
