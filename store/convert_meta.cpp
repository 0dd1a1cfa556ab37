// Message rows of a sync table into store messages.
#include "store/convert_meta.h"

#include <utf8proc.h>

#include <string_view>

namespace mx {
namespace {

// Unicode white space, as trimmed around a link's joined title and address.
bool isSpace(utf8proc_int32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// s without surrounding white space. Bytes that are not UTF-8 count as text, never as space.
std::string_view trimSpace(std::string_view s) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  size_t begin = s.size();
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    utf8proc_int32_t c = -1;
    utf8proc_ssize_t n = utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(s.size() - i), &c);
    size_t len = n > 0 ? static_cast<size_t>(n) : 1;
    if (n <= 0 || !isSpace(c)) {
      if (begin == s.size()) begin = i;
      end = i + len;
    }
    i += len;
  }
  return begin < end ? s.substr(begin, end - begin) : std::string_view();
}

// A link's text: its title and address on two lines, or whichever of them is present.
std::string linkText(std::string_view title, std::string_view url) {
  std::string joined;
  joined.reserve(title.size() + 1 + url.size());
  joined.append(title).append("\n").append(url);
  return std::string(trimSpace(joined));
}

// The first blob attachment decides the kind and the media URLs.
void applyBlob(const BlobAttachment& b, Msg& msg) {
  switch (b.attachmentType) {
    case kBlobImage:
    case kBlobAnimatedImage:
    case kBlobEphemeralImage:
      msg.Kind = kKindPhoto;
      msg.Photo = b.previewUrl.empty() ? b.playableUrl : b.previewUrl;
      break;
    case kBlobVideo:
    case kBlobEphemeralVideo:
      msg.Kind = kKindVideo;
      msg.Photo = b.previewUrl;  // the thumbnail
      msg.Video = b.playableUrl;
      break;
    case kBlobAudio:
    case kBlobVoiceClip:
      msg.Kind = kKindAudio;
      msg.Audio = b.playableUrl;
      break;
    default:  // files, and types this code does not know
      msg.Kind = kKindFile;
      if (msg.Text.empty() && !b.fileName.empty()) msg.Text = "📎 " + b.fileName;
      break;
  }
}

}  // namespace

std::optional<ConvertedMsg> convertMeta(const SyncMessage& m, int64_t ownUserId,
                                        const ContactMap& contacts) {
  const MessageRow& row = m.row;
  if (row.messageId.empty() || row.threadKey == 0) return std::nullopt;

  Msg msg;
  msg.ID = row.messageId;
  msg.Text = row.text;
  msg.Date = row.timestampMs / 1000;
  msg.ReplyTo = row.replyToId;
  msg.Unsent = row.isUnsent;
  if (row.senderId != 0) {
    msg.Out = row.senderId == ownUserId;
    msg.Sender = std::to_string(row.senderId);
    if (auto it = contacts.find(msg.Sender.view()); it != contacts.end()) {
      msg.SenderName = it->second.Name;
    }
  }

  if (!m.blobs.empty()) applyBlob(m.blobs.front(), msg);
  if (!m.stickers.empty()) {
    // A sticker wins over any blob kind; a video's URL stays in Video.
    const StickerAttachment& s = m.stickers.front();
    msg.Kind = kKindSticker;
    msg.Photo = s.imageUrl.empty() ? s.previewUrl : s.imageUrl;
  }
  if (msg.Kind.empty() && !m.xmas.empty()) {
    const XmaAttachment& x = m.xmas.front();
    msg.Kind = kKindLink;
    if (msg.Text.empty()) msg.Text = linkText(x.titleText, x.actionUrl);
    if (msg.Photo.empty() && !x.previewUrl.empty()) msg.Photo = x.previewUrl;
  }
  if (msg.Kind.empty() && !m.attachments.empty()) {
    const PlainAttachment& a = m.attachments.front();
    msg.Kind = kKindLink;
    if (msg.Text.empty()) msg.Text = linkText(a.titleText, a.actionUrl);
  }
  if (row.isAdminMessage && !msg.Text.empty()) msg.Kind = kKindSystem;

  if (msg.Text.empty() && msg.Kind.empty() && !msg.Unsent) return std::nullopt;
  return ConvertedMsg{std::to_string(row.threadKey), std::move(msg)};
}

}  // namespace mx
