/*
 * Converts a record in a fixed order: records that store nothing are turned away, the fields
 * common to every kind are filled, one visitor arm adds what the content kind brings, and the
 * reactions come last. The record's own text is set before the visit because several arms supply a
 * text only where none is present, while the view-once placeholders replace it. Media links go
 * through igAttURL, which picks between CDN and fallback links, and attach, which decides between
 * photo and video.
 */
#include "store/convert_ig.h"

#include "base/fold.h"
#include "base/overload.h"

namespace mx {
namespace {

std::string_view capped(std::string_view text) { return firstBytes(text, kMaxTextBytes); }

// s unless it is blank, else other.
const std::string& unlessBlank(const std::string& s, const std::string& other) {
  // The result refers to one of the two arguments, so both must outlive its use; the callers pass
  // fields of the record.
  return isBlank(s) ? other : s;
}

// Kind and links of a photo or video attachment.
void attach(Msg& m, const std::optional<IGAttachment>& att, bool asVideo) {
  auto [primary, preview] = igAttURL(att);
  // A DASH manifest marks the attachment as a video even when the caller asked for a photo, as the
  // image and multi-media arms do.
  if (asVideo || (att && !att->dashManifest.empty())) {
    m.setKind(kKindVideo);
    m.setVideo(primary);
    m.setPhoto(preview);
  } else {
    m.setKind(kKindPhoto);
    // A photo has a single link to show, so the preview stands in when the primary is blank; a
    // video keeps both, with the preview as its picture.
    m.setPhoto(isBlank(primary) ? preview : primary);
  }
}

void attachFirst(Msg& m, const IGAttachments& atts, bool asVideo) {
  if (!atts.empty()) attach(m, atts.front(), asVideo);
}

void share(Msg& m, const IGSharedContent& c) {
  // A copy, since the lines are joined onto it before m's text is replaced. With the text "look",
  // the title "Post" and the target "u" the result is "look", "Post" and "u" on three lines;
  // extendedText is used only when the record has no text of its own.
  std::string text(m.text());
  std::vector<std::string_view> parts;
  if (text.empty() && !c.extendedText.empty()) parts.push_back(c.extendedText);
  if (const auto& x = c.extended) {
    const std::string& title = !isBlank(x->title)      ? x->title
                               : !x->titleText.empty() ? x->titleText
                                                       : x->headerTitleText;
    if (!title.empty()) parts.push_back(title);
    if (!x->targetUrl.empty()) parts.push_back(x->targetUrl);
    const auto& image = x->previewImage ? x->previewImage : x->xmaPreviewImage;
    if (image) {
      const std::string& chosen = unlessBlank(image->url, image->fallbackUrl);
      if (!chosen.empty()) {
        // The link kind depends on a usable picture: without one, the title and address are stored
        // as plain text.
        m.setKind(kKindLink);
        m.setPhoto(chosen);
      }
    }
  }
  if (!parts.empty()) {
    for (std::string_view p : parts) {
      if (!text.empty()) text += '\n';
      text += p;
    }
    m.setText(capped(trimSpace(text)));
  }
  // Keeps a share that yielded neither text nor picture from being stored blank.
  if (m.text().empty() && m.photo().empty()) m.setText(kIGSharedText);
}

void fillOther(Msg& m) {
  if (m.text().empty()) m.setText(kIGOtherText);
}

}  // namespace

std::string igMultiMediaText(size_t n) {
  return "(" + std::to_string(n) + " ảnh/video – mở Instagram để xem hết)";
}

std::pair<std::string, std::string> igAttURL(const std::optional<IGAttachment>& att) {
  if (!att) return {};
  return {unlessBlank(att->cdnUrl, att->fallbackUrl),
          unlessBlank(att->previewCdnUrl, att->previewFallbackUrl)};
}

std::optional<Msg> igConvert(const std::optional<IGMessage>& rec, int64_t me, int64_t nowSec) {
  if (!rec || rec->id.empty()) return std::nullopt;
  if (rec->content && std::holds_alternative<IGAdminTextContent>(*rec->content)) {
    return std::nullopt;
  }
  Msg m;
  m.setId(rec->id);
  m.Date = rec->timestampMs / 1000;
  // Whole seconds are kept, so 999 ms gives 0 and, like a negative time, is replaced by nowSec.
  if (m.Date < 1) m.Date = nowSec;
  m.setSender(std::to_string(rec->senderMessagingId));
  // With me unknown (0), a record whose sender id is also 0 must not pass for the account's own.
  m.Out = me != 0 && me == rec->senderMessagingId;
  m.setText(capped(rec->text));
  m.setReplyTo(rec->replyToId);
  if (const auto& s = rec->sender) {
    if (!isBlank(s->displayName)) {
      m.setSenderName(s->displayName);
    } else if (s->user) {
      m.setSenderName(unlessBlank(s->user->fullName, s->user->userName));
    }
  }

  if (!rec->content) {
    fillOther(m);
  } else {
    std::visit(Overload{
                   [&](const IGViewOnceVideoContent& c) {
                     if (c.viewMode == kIGViewModeKeep) {
                       attach(m, c.attachment, true);
                     } else {
                       m.setText(kIGViewOnceVideoText);
                     }
                   },
                   [&](const IGViewOnceImageContent& c) {
                     if (c.viewMode == kIGViewModeKeep) {
                       attach(m, c.attachment, false);
                     } else {
                       m.setText(kIGViewOnceImageText);
                     }
                   },
                   [&](const IGAnimatedContent& c) {
                     if (c.attachments.empty() || !c.attachments.front()) return;
                     const IGAnimatedAttachment& a = *c.attachments.front();
                     m.setPhoto(unlessBlank(a.webpUrl, a.previewUrl));
                     m.setKind(a.sticker ? kKindSticker : kKindPhoto);
                   },
                   [&](const IGAudioContent& c) {
                     m.setKind(kKindAudio);
                     if (!c.attachments.empty() && c.attachments.front()) {
                       m.setAudio(c.attachments.front()->cdnUrl);
                     }
                   },
                   [&](const IGImageContent& c) { attachFirst(m, c.attachments, false); },
                   [&](const IGVideoContent& c) { attachFirst(m, c.attachments, true); },
                   [&](const IGMultiMediaContent& c) {
                     attachFirst(m, c.attachments, false);
                     // Only the first item is attached, so the count tells the user there is more:
                     // three items without a text give igMultiMediaText(3). A text that came with
                     // the record is kept instead.
                     if (c.attachments.size() >= 2 && m.text().empty()) {
                       m.setText(igMultiMediaText(c.attachments.size()));
                     }
                   },
                   [&](const IGStickerContent& c) {
                     m.setKind(kKindSticker);
                     m.setPhoto(c.previewUrl);
                   },
                   [&](const IGSharedContent& c) { share(m, c); },
                   [&](const IGTextContent& c) {
                     if (m.text().empty()) m.setText(capped(c.text));
                   },
                   [&](const IGAdminTextContent&) {},
                   [&](const IGOtherContent&) { fillOther(m); },
               },
               *rec->content);
  }

  if (!rec->reactions.empty()) {
    Reacts reacts;
    for (const auto& r : rec->reactions) {
      // Keyed by user, so a later reaction of the same user replaces the earlier one.
      if (r && !r->reaction.empty()) reacts[std::to_string(r->userMessagingId)] = r->reaction;
    }
    m.setReacts(reacts);
  }
  return m;
}

}  // namespace mx
