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

// A message's fields while they are worked out, stored with one allocation at the end. The
// views point into the sync message, constants, or the strings held here.
struct Draft {
  Msg::Fields f{};
  std::string sender, text;

  std::string_view& operator[](Msg::Field k) { return f[k]; }
  void setText(std::string t) {
    text = std::move(t);
    f[Msg::kText] = text;
  }
};

// The first blob attachment decides the kind and the media URLs.
void applyBlob(const BlobAttachment& b, Draft& d) {
  switch (b.attachmentType) {
    case kBlobImage:
    case kBlobAnimatedImage:
    case kBlobEphemeralImage:
      d[Msg::kKind] = kKindPhoto;
      d[Msg::kPhoto] = b.previewUrl.empty() ? b.playableUrl : b.previewUrl;
      break;
    case kBlobVideo:
    case kBlobEphemeralVideo:
      d[Msg::kKind] = kKindVideo;
      d[Msg::kPhoto] = b.previewUrl;  // the thumbnail
      d[Msg::kVideo] = b.playableUrl;
      break;
    case kBlobAudio:
    case kBlobVoiceClip:
      d[Msg::kKind] = kKindAudio;
      d[Msg::kAudio] = b.playableUrl;
      break;
    default:  // files, and types this code does not know
      d[Msg::kKind] = kKindFile;
      if (d[Msg::kText].empty() && !b.fileName.empty()) {
        d.setText(std::string(capped("📎 " + b.fileName)));
      }
      break;
  }
}

}  // namespace

std::optional<ConvertedMsg> convertMeta(const SyncMessage& m, int64_t ownUserId,
                                        const ContactMap& contacts) {
  const MessageRow& row = m.row;
  if (row.messageId.empty() || row.threadKey <= 0) return std::nullopt;

  Msg msg;
  Draft d;
  d[Msg::kID] = row.messageId;
  d[Msg::kText] = capped(row.text);
  msg.Date = row.timestampMs / 1000;
  d[Msg::kReplyTo] = row.replyToId;
  msg.Unsent = row.isUnsent;
  if (row.senderId > 0) {
    msg.Out = row.senderId == ownUserId;
    d.sender = std::to_string(row.senderId);
    d[Msg::kSender] = d.sender;
    if (auto it = contacts.find(d.sender); it != contacts.end()) {
      d[Msg::kSenderName] = it->second.Name;
    }
  }

  if (!m.blobs.empty()) applyBlob(m.blobs.front(), d);
  if (!m.stickers.empty()) {
    // A sticker wins over any blob kind; a video's URL stays in Video.
    const StickerAttachment& s = m.stickers.front();
    d[Msg::kKind] = kKindSticker;
    d[Msg::kPhoto] = s.imageUrl.empty() ? s.previewUrl : s.imageUrl;
  }
  if (d[Msg::kKind].empty() && !m.xmas.empty()) {
    const XmaAttachment& x = m.xmas.front();
    d[Msg::kKind] = kKindLink;
    if (d[Msg::kText].empty()) d.setText(linkText(x.titleText, x.actionUrl));
    if (d[Msg::kPhoto].empty() && !x.previewUrl.empty()) d[Msg::kPhoto] = x.previewUrl;
  }
  if (d[Msg::kKind].empty() && !m.attachments.empty()) {
    const PlainAttachment& a = m.attachments.front();
    d[Msg::kKind] = kKindLink;
    if (d[Msg::kText].empty()) d.setText(linkText(a.titleText, a.actionUrl));
  }
  if (row.isAdminMessage && !d[Msg::kText].empty()) d[Msg::kKind] = kKindSystem;

  if (d[Msg::kText].empty() && d[Msg::kKind].empty() && !msg.Unsent) return std::nullopt;
  msg.assign(d.f, false);
  return ConvertedMsg{std::to_string(row.threadKey), std::move(msg)};
}

}  // namespace mx
