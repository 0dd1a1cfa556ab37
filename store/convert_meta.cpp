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
      msg.setKind(kKindPhoto);
      msg.setPhoto(b.previewUrl.empty() ? b.playableUrl : b.previewUrl);
      break;
    case kBlobVideo:
    case kBlobEphemeralVideo:
      msg.setKind(kKindVideo);
      msg.setPhoto(b.previewUrl);  // the thumbnail
      msg.setVideo(b.playableUrl);
      break;
    case kBlobAudio:
    case kBlobVoiceClip:
      msg.setKind(kKindAudio);
      msg.setAudio(b.playableUrl);
      break;
    default:  // files, and types this code does not know
      msg.setKind(kKindFile);
      if (msg.text().empty() && !b.fileName.empty()) msg.setText(capped("📎 " + b.fileName));
      break;
  }
}

}  // namespace

std::optional<ConvertedMsg> convertMeta(const SyncMessage& m, int64_t ownUserId,
                                        const ContactMap& contacts) {
  const MessageRow& row = m.row;
  if (row.messageId.empty() || row.threadKey <= 0) return std::nullopt;

  Msg msg;
  msg.setId(row.messageId);
  msg.setText(capped(row.text));
  msg.Date = row.timestampMs / 1000;
  msg.setReplyTo(row.replyToId);
  msg.Unsent = row.isUnsent;
  if (row.senderId > 0) {
    msg.Out = row.senderId == ownUserId;
    msg.setSender(std::to_string(row.senderId));
    if (auto it = contacts.find(msg.sender()); it != contacts.end()) {
      msg.setSenderName(it->second.Name);
    }
  }

  if (!m.blobs.empty()) applyBlob(m.blobs.front(), msg);
  if (!m.stickers.empty()) {
    // A sticker wins over any blob kind; a video's URL stays in Video.
    const StickerAttachment& s = m.stickers.front();
    msg.setKind(kKindSticker);
    msg.setPhoto(s.imageUrl.empty() ? s.previewUrl : s.imageUrl);
  }
  if (msg.kind().empty() && !m.xmas.empty()) {
    const XmaAttachment& x = m.xmas.front();
    msg.setKind(kKindLink);
    if (msg.text().empty()) msg.setText(linkText(x.titleText, x.actionUrl));
    if (msg.photo().empty() && !x.previewUrl.empty()) msg.setPhoto(x.previewUrl);
  }
  if (msg.kind().empty() && !m.attachments.empty()) {
    const PlainAttachment& a = m.attachments.front();
    msg.setKind(kKindLink);
    if (msg.text().empty()) msg.setText(linkText(a.titleText, a.actionUrl));
  }
  if (row.isAdminMessage && !msg.text().empty()) msg.setKind(kKindSystem);

  if (msg.text().empty() && msg.kind().empty() && !msg.Unsent) return std::nullopt;
  return ConvertedMsg{std::to_string(row.threadKey), std::move(msg)};
}

}  // namespace mx
