// What a decrypted secure message turns into: every content kind's text, kind and media
// reference, the sub-messages that failed to decode, replies, and the edits and withdrawals.
#include "store/convert_secure.h"

#include <gtest/gtest.h>

namespace mx {
namespace {

// The path is what the cases later read back out of the stored reference, so each gets its own. A
// default WAMediaTransport, without the integral part, is how a case asks for media that cannot be
// referenced.
WAMediaTransport transportWith(std::string path, std::string mime = "image/jpeg") {
  WAMediaTransport t;
  t.integral = WAIntegral{"sha", "key", "encsha", std::move(path), 1'700'000'000};
  t.ancillary.mime = std::move(mime);
  return t;
}

WAVideo videoWith(WAMediaTransport t) {
  WAVideo v;
  v.transport = std::move(t);
  return v;
}

// Wraps content as a consumer message with the id "m1", which the stored message must carry over.
WAMessageEvent consumer(WAContent c) {
  WAMessageEvent ev;
  ev.info.id = "m1";
  ev.body = WAConsumerMessage{std::move(c)};
  return ev;
}
// Takes whatever type the content member has, so a case can pass any kind of rich content directly
// and the helper need not change when a kind is added.
WAMessageEvent rich(decltype(WARichMessage::content) c) {
  WAMessageEvent ev;
  ev.info.id = "m1";
  ev.body = WARichMessage{std::move(c)};
  return ev;
}

// A failed sub-message or a missing integral part costs only the media reference: the message is
// still stored with its kind and caption, so the conversation keeps a trace of it.
TEST(ConvertSecure, EveryContentKind) {
  WAImage galleryImage{transportWith("/g/1"), 10, 20};
  struct Case {
    const char* name;
    WAMessageEvent ev;
    // When false, only the change kind is checked, and the remaining columns of the row are not
    // looked at.
    bool stored;
    std::string text;
    std::string kind;
    std::string mediaType;  // empty: no reference
    std::string mediaPath;
  };
  // The document carries a full transport yet gets no reference, only its name as text. Location
  // joins pin, name and address with spaces and then trims the ends: an empty name and " Hà Nội "
  // leave three spaces after the pin, and an empty location leaves the pin alone. A link preview
  // trims its own text but takes the title untrimmed when that text is blank. A gallery refers to
  // one picture and states the count only above one.
  const std::vector<Case> cases = {
      {"text", consumer(WAText{"chào"}), true, "chào", "", "", ""},
      {"extended text", consumer(WAExtendedText{"xem https://x"}), true, "xem https://x", "", "",
       ""},
      {"image with caption",
       consumer(WAImageMessage{WAImage{transportWith("/i/1"), 1, 1}, "ảnh đây"}), true, "ảnh đây",
       "photo", "WhatsApp Image Keys", "/i/1"},
      {"image whose sub-message failed", consumer(WAImageMessage{std::nullopt, "c"}), true, "c",
       "photo", "", ""},
      {"image without integral part",
       consumer(WAImageMessage{WAImage{WAMediaTransport{}, 1, 1}, std::nullopt}), true, "", "photo",
       "", ""},
      {"sticker", consumer(WAStickerMessage{WASticker{transportWith("/s/1", "image/webp")}}), true,
       "", "sticker", "WhatsApp Image Keys", "/s/1"},
      {"video", consumer(WAVideoMessage{videoWith(transportWith("/v/1", "video/mp4")), "clip"}),
       true, "clip", "video", "WhatsApp Video Keys", "/v/1"},
      {"audio", consumer(WAAudioMessage{WAAudio{transportWith("/a/1", "audio/ogg")}}), true, "",
       "audio", "WhatsApp Audio Keys", "/a/1"},
      {"document", consumer(WADocumentMessage{WADocument{transportWith("/d/1")}, "báo cáo.pdf"}),
       true, "📎 báo cáo.pdf", "file", "", ""},
      {"view once", consumer(WAViewOnce{}), true, "[Ảnh/Video xem một lần – mở Messenger để xem]",
       "photo", "", ""},
      {"location", consumer(WALocation{"Hồ Gươm", "Hà Nội"}), true, "📍 Hồ Gươm Hà Nội", "", "", ""},
      {"location without name", consumer(WALocation{"", " Hà Nội "}), true, "📍   Hà Nội", "", "",
       ""},
      {"location without anything", consumer(WALocation{}), true, "📍", "", "", ""},
      {"contact card", consumer(WAContactCard{}), true, "[Danh thiếp]", "", "", ""},
      {"poll", consumer(WAPollCreation{"Ăn gì?"}), true, "📊 Ăn gì?", "", "", ""},
      {"reaction", consumer(WAReaction{"m0", "👍"}), false, "", "", "", ""},
      {"poll vote", consumer(WAPollUpdate{}), false, "", "", "", ""},
      {"unknown content", consumer(WAUnknownContent{}), false, "", "", "", ""},
      {"link preview", rich(WALinkPreview{"  xem này  ", "Tiêu đề"}), true, "xem này", "link", "",
       ""},
      {"link preview without text", rich(WALinkPreview{" ", " Tiêu đề "}), true, " Tiêu đề ",
       "link", "", ""},
      {"gallery of three", rich(WAGallery{std::vector<WAImage>(3, galleryImage)}), true, "[3 ảnh]",
       "photo", "WhatsApp Image Keys", "/g/1"},
      {"gallery of one", rich(WAGallery{std::vector<WAImage>(1, galleryImage)}), true, "", "photo",
       "WhatsApp Image Keys", "/g/1"},
      {"gallery that failed", rich(WAGallery{std::nullopt}), true, "", "photo", "", ""},
      {"common sticker", rich(WACommonSticker{}), true, "", "sticker", "", ""},
      {"other rich content", rich(WAOtherRichContent{}), false, "", "", "", ""},
  };
  for (const auto& c : cases) {
    // Adds the case name to every failure in this pass, including those from the checks that print
    // no name themselves.
    SCOPED_TRACE(c.name);
    const SecureChange ch = convertSecure(c.ev);
    ASSERT_EQ(ch.kind, c.stored ? SecureChange::Kind::kStore : SecureChange::Kind::kNone);
    if (!c.stored) continue;
    EXPECT_EQ(ch.msg.id(), "m1");
    EXPECT_EQ(ch.msg.text(), c.text);
    EXPECT_EQ(ch.msg.kind(), c.kind);
    auto media = ch.msg.media();
    // Checks both directions: a reference that is missing and one that should not be there. Once
    // it has passed, a null media can only mean that none was expected.
    ASSERT_EQ(media != nullptr, !c.mediaType.empty());
    if (!media) continue;
    EXPECT_EQ(media->Type, c.mediaType);
    // The reference holds the integral part as encoded bytes, so the path can be compared only
    // after decoding them.
    auto integral = decodeIntegral(media->Integral);
    ASSERT_TRUE(integral);
    EXPECT_EQ(integral->directPath, c.mediaPath);
    EXPECT_FALSE(media->Mime.empty());
  }
}

TEST(ConvertSecure, RepliesEditsRevokesAndOtherBodies) {
  WAMessageEvent reply = consumer(WAText{"ừ"});
  // The quoted id sits on the event, not in the content, so a reply can carry any kind of body.
  reply.quotedId = "m0";
  EXPECT_EQ(convertSecure(reply).msg.replyTo(), "m0");

  const SecureChange edit = convertSecure(consumer(WAEdit{"m0", "sửa lại"}));
  EXPECT_EQ(edit.kind, SecureChange::Kind::kEdit);
  // The target comes from the edit itself; the event's own id is "m1" and must not be taken for
  // the message being edited.
  EXPECT_EQ(edit.targetId, "m0");
  EXPECT_EQ(edit.text, "sửa lại");

  WAMessageEvent revoke;
  // This event has no id of its own. A revoke stores no message, so the key's "m0" is all it
  // needs.
  revoke.body = WAConsumerMessage{WAApplicationData{WAMessageKey{"1@msgr", "m0", false, ""}}};
  const SecureChange r = convertSecure(revoke);
  EXPECT_EQ(r.kind, SecureChange::Kind::kRevoke);
  EXPECT_EQ(r.targetId, "m0");

  WAMessageEvent otherData;
  // Application data without a message key names nothing to withdraw and so must not count as a
  // revoke.
  otherData.body = WAConsumerMessage{WAApplicationData{}};
  EXPECT_EQ(convertSecure(otherData).kind, SecureChange::Kind::kNone);
  WAMessageEvent otherPayload;
  otherPayload.body = WAConsumerMessage{WAOtherPayload{}};
  EXPECT_EQ(convertSecure(otherPayload).kind, SecureChange::Kind::kNone);
  WAMessageEvent otherApp;
  otherApp.body = WAOtherApplication{};
  EXPECT_EQ(convertSecure(otherApp).kind, SecureChange::Kind::kNone);
}

TEST(IntegralCodec, RoundTripsAndRefusesWhatItCannotRead) {
  // The explicit length of 6 keeps the leading zero byte, at which a plain literal would end.
  // Together with the \xff it shows that the codec treats its fields as raw bytes, not as text.
  const WAIntegral in{std::string("\x00\xff sha", 6), "key", "enc", "/v/t62/x?y=1", 1'700'000'123};
  const std::string bytes = encodeIntegral(in);
  auto out = decodeIntegral(bytes);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, in);

  // A later version's extra field is skipped.
  std::string extended = bytes + std::string("\x09\x02zz", 4);
  ASSERT_TRUE(decodeIntegral(extended));
  EXPECT_EQ(*decodeIntegral(extended), in);

  // Each entry must come back as an error, never as a partly filled WAIntegral. The second differs
  // from valid input in its first byte alone, so nothing but the version can be the reason it is
  // refused.
  const std::vector<std::string> bad = {
      "",
      std::string("\x02", 1) + bytes.substr(1),                                 // unknown version
      bytes.substr(0, bytes.size() - 1),                                        // truncated
      std::string("\x01\x04\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 13),  // huge length
      std::string("\x01\x05\x01\x80", 4),  // timestamp cut inside its number
  };
  for (size_t i = 0; i < bad.size(); ++i) {
    auto r = decodeIntegral(bad[i]);
    // Must stop here on failure, because error() below may be read only when there is no value.
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(r.error().kind(), ErrKind::kBadResponse);
  }
}

TEST(WAAddressText, RoundTripsAndRefusesMalformed) {
  // Device 0 is left out of the text: the parser refuses "1:0@msgr", so a round trip with device 0
  // works only if the text has no colon part. Device 7 covers the form with one.
  for (const WAAddress& a : {WAAddress{"100001", 0, "msgr"}, WAAddress{"100001", 7, "msgr"},
                             WAAddress{"555", 0, "g.us"}}) {
    EXPECT_EQ(parseWAAddress(a.text()), a) << a.text();
  }
  // 65535 is the highest device number; 65536 is among the refused texts below, which fixes the
  // limit from both sides.
  EXPECT_EQ(WAAddress({"1", 65535, "msgr"}).text(), "1:65535@msgr");
  for (const char* bad :
       {"", "@msgr", "1@", "1", "1:0@msgr", "1:65536@msgr", "1:x@msgr", ":3@msgr"}) {
    EXPECT_FALSE(parseWAAddress(bad)) << bad;
  }
}

}  // namespace
}  // namespace mx
