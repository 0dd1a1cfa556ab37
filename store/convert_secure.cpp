/*
 * Sorts a decrypted event into one of the SecureChange kinds. Withdrawals and edits name an
 * earlier message and return early; other content goes through fillConsumer or fillRich into
 * out.msg. Whether that message is stored is decided at the end by what the fill left behind: a
 * text or a kind is enough, and content that sets neither stays kNone.
 */
#include "store/convert_secure.h"

#include "base/fold.h"
#include "base/overload.h"

namespace mx {
namespace {

// The result is a view into the argument, so the string behind it must still be alive when the
// text is set.
std::string_view capped(std::string_view text) { return firstBytes(text, kMaxTextBytes); }

void setMedia(Msg& m, const std::optional<WAMediaTransport>& transport, std::string_view type) {
  // Without a usable transport only the media reference is missing; the kind and caption set by
  // the caller stand, so the message is still stored.
  if (auto media = mediaFrom(transport, type)) m.setMedia(&*media);
}

// The transport of a media sub-message, or none when it failed to decode.
template <class Sub>
const std::optional<WAMediaTransport>& transportOf(const std::optional<Sub>& sub) {
  // The function returns a reference, so "none" needs an object that outlives the call. Both
  // branches below have the same const type, which lets the conditional yield a reference and not
  // a temporary copy.
  static const std::optional<WAMediaTransport> kNone;
  return sub ? sub->transport : kNone;
}

void fillRich(Msg& m, const WARichMessage& rich) {
  std::visit(Overload{
                 [&](const WALinkPreview& p) {
                   m.setKind(kKindLink);
                   const std::string_view text = trimSpace(p.text);
                   // A text of nothing but white space counts as missing and gives way to the
                   // title.
                   m.setText(capped(text.empty() ? std::string_view(p.title) : text));
                 },
                 [&](const WAGallery& g) {
                   m.setKind(kKindPhoto);
                   if (!g.images || g.images->empty()) return;
                   // Only the first image gets a media reference, so the text tells how many there
                   // were: three images give "[3 ảnh]", a single one gets no text.
                   if (g.images->size() > 1) {
                     m.setText("[" + std::to_string(g.images->size()) + " ảnh]");
                   }
                   setMedia(m, g.images->front().transport, kWAImageKeys);
                 },
                 [&](const WACommonSticker&) { m.setKind(kKindSticker); },
                 [](const WAOtherRichContent&) {},
             },
             rich.content);
}

}  // namespace

std::optional<WAMedia> mediaFrom(const std::optional<WAMediaTransport>& transport,
                                 std::string_view mediaType) {
  if (!transport || !transport->integral) return std::nullopt;
  return WAMedia{std::string(mediaType), transport->ancillary.mime,
                 encodeIntegral(*transport->integral)};
}

void fillConsumer(Msg& m, const WAContent& content) {
  // The visitor needs an arm for each content type, so the empty ones at the end state that those
  // kinds leave m alone; convertSecure relies on this to store nothing for them.
  std::visit(Overload{
                 [&](const WAText& c) { m.setText(capped(c.text)); },
                 [&](const WAExtendedText& c) { m.setText(capped(c.text)); },
                 [&](const WAImageMessage& c) {
                   m.setKind(kKindPhoto);
                   m.setText(capped(c.caption.value_or("")));
                   setMedia(m, transportOf(c.image), kWAImageKeys);
                 },
                 [&](const WAStickerMessage& c) {
                   m.setKind(kKindSticker);
                   setMedia(m, transportOf(c.sticker), kWAImageKeys);
                 },
                 [&](const WAVideoMessage& c) {
                   m.setKind(kKindVideo);
                   m.setText(capped(c.caption.value_or("")));
                   setMedia(m, transportOf(c.video), kWAVideoKeys);
                 },
                 [&](const WAAudioMessage& c) {
                   m.setKind(kKindAudio);
                   setMedia(m, transportOf(c.audio), kWAAudioKeys);
                 },
                 [&](const WADocumentMessage& c) {
                   m.setKind(kKindFile);
                   // capped only views the joined temporary, which lives to the end of this
                   // statement; holding the view in a variable for later use would leave it
                   // dangling.
                   m.setText(capped("📎 " + c.fileName));
                 },
                 [&](const WAViewOnce&) {
                   m.setKind(kKindPhoto);
                   m.setText("[Ảnh/Video xem một lần – mở Messenger để xem]");
                 },
                 [&](const WALocation& c) {
                   // Trimming removes the space left by a missing address: the name "Cafe" alone
                   // gives "📍 Cafe".
                   m.setText(capped(trimSpace("📍 " + c.name + " " + c.address)));
                 },
                 [&](const WAContactCard&) { m.setText("[Danh thiếp]"); },
                 [&](const WAPollCreation& c) { m.setText(capped("📊 " + c.name)); },
                 [](const WAEdit&) {},
                 [](const WAReaction&) {},
                 [](const WAPollUpdate&) {},
                 [](const WAUnknownContent&) {},
             },
             content);
}

SecureChange convertSecure(const WAMessageEvent& ev) {
  SecureChange out;
  Msg& m = out.msg;
  m.setId(ev.info.id);
  if (const auto* consumer = std::get_if<WAConsumerMessage>(&ev.body)) {
    if (const auto* data = std::get_if<WAApplicationData>(&consumer->payload)) {
      // Application data without a withdrawal falls through to the return with kind kNone.
      if (data->revoke) {
        out.kind = SecureChange::Kind::kRevoke;
        out.targetId = data->revoke->id;
      }
      return out;
    }
    const auto* content = std::get_if<WAContent>(&consumer->payload);
    if (!content) return out;
    // Edits must be caught before fillConsumer, which ignores them: the edit would otherwise end
    // as kNone and its new text be lost.
    if (const auto* edit = std::get_if<WAEdit>(content)) {
      out.kind = SecureChange::Kind::kEdit;
      out.targetId = edit->messageId;
      out.text = capped(edit->text);
      return out;
    }
    fillConsumer(m, *content);
  } else if (const auto* rich = std::get_if<WARichMessage>(&ev.body)) {
    fillRich(m, *rich);
  } else {
    return out;
  }
  if (!ev.quotedId.empty()) m.setReplyTo(ev.quotedId);
  // A photo without a caption passes by its kind, a plain text by its text. A reply id alone is
  // not enough, so a reaction that quotes a message is still not stored.
  if (!m.text().empty() || !m.kind().empty()) out.kind = SecureChange::Kind::kStore;
  return out;
}

}  // namespace mx
