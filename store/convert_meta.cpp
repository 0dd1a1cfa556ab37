// Message rows of a sync table into store messages.
#include "store/convert_meta.h"

#include <string_view>

#include "base/fold.h"

namespace mx {
namespace {

// A received text as stored: at most kMaxTextBytes.
std::string_view capped(std::string_view text) { return firstBytes(text, kMaxTextBytes); }

// A link's text: its title and address on two lines, or whichever of them is present.
std::string linkText(std::string_view title, std::string_view url) {
  std::string joined;
  joined.reserve(title.size() + 1 + url.size());
  joined.append(title).append("\n").append(url);
  return std::string(capped(trimSpace(joined)));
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
      if (msg.Text.empty() && !b.fileName.empty()) msg.Text = capped("📎 " + b.fileName);
      break;
  }
}

}  // namespace

std::optional<ConvertedMsg> convertMeta(const SyncMessage& m, int64_t ownUserId,
                                        const ContactMap& contacts) {
  const MessageRow& row = m.row;
  if (row.messageId.empty() || row.threadKey <= 0) return std::nullopt;

  Msg msg;
  msg.ID = row.messageId;
  msg.Text = capped(row.text);
  msg.Date = row.timestampMs / 1000;
  msg.ReplyTo = row.replyToId;
  msg.Unsent = row.isUnsent;
  if (row.senderId > 0) {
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
