// The plaintext of secure messages between devices: every kind survives the trip, a media
// sub-message that doesn't decode leaves the message decodable, and a malformed body is refused.
#include "clients/e2ee/message_codec.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace mx::e2ee {
namespace {

// Bodies pass through encodeBody and decodeBody, and the tests separate three outcomes: a full
// round trip, a message that lost only its media part, and an error for the whole body. The
// transport built here fills the integral part, the ancillary part and a nested thumbnail, so a
// round trip covers them all. Its first hash holds a zero byte and is given its length of 5, since
// a plain literal would end at that byte.
WAMediaTransport codecTransport() {
  WAMediaTransport t;
  t.integral = WAIntegral{std::string("\x01\x00sha", 5), "key", "enc", "/v/1", 1'700'000'000};
  t.ancillary.mime = "image/jpeg";
  t.ancillary.fileLength = 1234;
  t.ancillary.objectId = "obj";
  t.ancillary.thumbnail =
      WAThumbnail{400, 225, WAThumbnailFile{"s", "e", "/t/1", "k", 1'700'000'001, "o"}};
  return t;
}

TEST(MessageCodec, EveryKindRoundTrips) {
  WAVideo video{codecTransport(), 12, "cap", true, 1080, 1920, std::string("\0side", 5), true};
  // Optional parts appear both filled and empty, because an absent image or gallery has to stay
  // absent and not come back as a default one.
  const std::vector<MessageBody> bodies = {
      WAConsumerMessage{WAContent{WAText{"chào 👋"}}},
      WAConsumerMessage{WAContent{WAExtendedText{"https://x"}}},
      WAConsumerMessage{WAContent{WAImageMessage{WAImage{codecTransport(), 1080, 1920}, "ảnh"}}},
      WAConsumerMessage{WAContent{WAImageMessage{std::nullopt, std::nullopt}}},
      WAConsumerMessage{WAContent{WAStickerMessage{WASticker{codecTransport()}}}},
      WAConsumerMessage{WAContent{WAVideoMessage{video, std::nullopt}}},
      WAConsumerMessage{WAContent{WAAudioMessage{WAAudio{std::nullopt}}}},
      WAConsumerMessage{WAContent{WADocumentMessage{WADocument{codecTransport()}, "a.pdf"}}},
      WAConsumerMessage{WAContent{WAViewOnce{}}},
      WAConsumerMessage{WAContent{WALocation{"Hồ", "Hà Nội"}}},
      WAConsumerMessage{WAContent{WAContactCard{}}},
      WAConsumerMessage{WAContent{WAPollCreation{"Ăn gì?"}}},
      WAConsumerMessage{WAContent{WAEdit{"m1", "sửa"}}},
      WAConsumerMessage{WAContent{WAReaction{"m1", "❤️"}}},
      WAConsumerMessage{WAContent{WAPollUpdate{}}},
      WAConsumerMessage{WAContent{WAUnknownContent{}}},
      WAConsumerMessage{WAApplicationData{WAMessageKey{"9@g.us", "m1", true, "1@msgr"}}},
      WAConsumerMessage{WAApplicationData{}},
      WAConsumerMessage{WAOtherPayload{}},
      WARichMessage{WALinkPreview{"xem", "Tiêu đề"}},
      WARichMessage{WAGallery{std::vector<WAImage>{WAImage{codecTransport(), 1, 2}, WAImage{}}}},
      WARichMessage{WAGallery{std::nullopt}},
      WARichMessage{WACommonSticker{}},
      WARichMessage{WAOtherRichContent{}},
      WAOtherApplication{},
  };
  // Odd entries carry a quoted id and even ones an empty string, so both forms are tried without
  // doubling the list.
  for (size_t i = 0; i < bodies.size(); ++i) {
    const std::string once = encodeBody(bodies[i], i % 2 ? "q1" : "");
    auto back = decodeBody(once);
    ASSERT_TRUE(back) << i << ": " << back.error().text();
    // The index compares only the outer alternative, such as consumer or rich message; the content
    // inside is covered by the re-encoding below.
    EXPECT_EQ(back->body.index(), bodies[i].index()) << i;
    EXPECT_EQ(back->quotedId, i % 2 ? "q1" : "") << i;
    // Equal strings show that decoding kept whatever the encoder wrote. A field the encoder itself
    // left out would be missing from both and go unnoticed, hence the spot checks after the loop.
    EXPECT_EQ(encodeBody(back->body, back->quotedId), once) << i;
  }
  // Spot checks of what the re-encoding can't tell apart.
  auto img = decodeBody(encodeBody(bodies[2]));
  // Entry 2 is the image with a transport and a caption. The reference points into img, which has
  // to outlive it.
  const auto& m =
      std::get<WAImageMessage>(std::get<WAContent>(std::get<WAConsumerMessage>(img->body).payload));
  ASSERT_TRUE(m.image && m.image->transport && m.image->transport->integral);
  EXPECT_EQ(*m.image->transport->integral, *codecTransport().integral);
  EXPECT_EQ(m.image->transport->ancillary.thumbnail->file->directPath, "/t/1");
}

TEST(MessageCodec, ABrokenSubMessageLeavesTheMessage) {
  // Each entry fails at a different depth: the base64, the version, a field's type, then base64
  // inside a nested field.
  const std::vector<std::string> broken = {
      "not base64!",
      encodeSubEnvelope(2, R"({"width":1})"),       // unknown version
      encodeSubEnvelope(1, R"({"width":"wide"})"),  // a field of the wrong type
      encodeSubEnvelope(1, R"({"transport":{"integral":{"media_key":"%%%"}}})"),
      "e30=",  // "{}": no version
  };
  for (const auto& env : broken) {
    // The body is written by hand because encodeBody would build a valid envelope from its typed
    // image.
    nlohmann::json body = {{"app", "consumer"},
                           {"content", {{"kind", "image"}, {"image", env}, {"caption", "c"}}}};
    auto d = decodeBody(body.dump());
    ASSERT_TRUE(d) << env;
    const auto& m =
        std::get<WAImageMessage>(std::get<WAContent>(std::get<WAConsumerMessage>(d->body).payload));
    // The image is empty but the message is still an image message with its caption, so a reader
    // can tell that a picture was there.
    EXPECT_FALSE(m.image) << env;
    EXPECT_EQ(m.caption, "c");
  }
}

TEST(MessageCodec, MalformedBodiesAreRefused) {
  // Here the outer body is at fault: no JSON, no object at the top, or a known field of the wrong
  // type. Unlike a broken media envelope, this leaves no message to keep.
  for (const char* bad :
       {"", "[]", "nul", R"({"app":1})", R"({"app":"consumer","content":[]})",
        R"({"app":"consumer","content":{"kind":"text","text":5}})",
        R"({"app":"consumer","data":{"revoke":"x"}})", R"({"app":"consumer","quoted":7})"}) {
    auto d = decodeBody(bad);
    ASSERT_FALSE(d) << bad;
    EXPECT_EQ(d.error().kind(), ErrKind::kBadResponse) << bad;
  }
  // Kinds of later versions decode as unknown.
  auto later = decodeBody(R"({"app":"consumer","content":{"kind":"hologram"}})");
  // An unfamiliar string is not an error, while a wrong type is: "hologram" is accepted where the
  // number 5 as text was refused.
  ASSERT_TRUE(later);
  EXPECT_TRUE(std::holds_alternative<WAUnknownContent>(
      std::get<WAContent>(std::get<WAConsumerMessage>(later->body).payload)));
  // The same holds one level up, for an app name the codec doesn't know, even with no content
  // beside it.
  EXPECT_TRUE(std::holds_alternative<WAOtherApplication>(decodeBody(R"({"app":"x"})")->body));
}

}  // namespace
}  // namespace mx::e2ee
