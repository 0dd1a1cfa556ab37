// What an Instagram message record turns into: every content kind and view mode, with the links,
// kinds and placeholders it gives; the record's own fields; and the records that store nothing.
#include "store/convert_ig.h"

#include <gtest/gtest.h>

namespace mx {
namespace {

// Differs from the sender 42 that igRecord sets, so a record counts as incoming until a test puts
// this id in as its sender.
constexpr int64_t kIGMe = 777;
// Kept apart from the 1'700'000'000 seconds of igRecord's own time, so a Date equal to this value
// proves that the conversion fell back to the clock it was given.
constexpr int64_t kIGNow = 1'750'000'000;

IGAttachment igAtt(std::string cdn, std::string preview = "", std::string dash = "") {
  IGAttachment a;
  a.cdnUrl = std::move(cdn);
  a.fallbackUrl = "https://fb/full";
  a.previewCdnUrl = std::move(preview);
  a.previewFallbackUrl = "https://fb/preview";
  a.dashManifest = std::move(dash);
  return a;
}

// Fills in what a record needs to be stored, so that a test breaks one field at a time. The 123
// milliseconds in the timestamp are there to be cut off: the stored Date must be 1'700'000'000.
IGMessage igRecord(std::optional<IGContent> content, std::string text = "") {
  IGMessage m;
  m.id = "mid.1";
  m.senderMessagingId = 42;
  m.threadId = "t1";
  m.timestampMs = 1'700'000'000'123;
  m.text = std::move(text);
  m.content = std::move(content);
  return m;
}

IGExtendedContent igShared(std::string title, std::string target, std::string image) {
  IGExtendedContent x;
  x.title = std::move(title);
  x.targetUrl = std::move(target);
  // An empty image leaves previewImage unset, which is not the same as a preview holding an empty
  // link. The case for the second preview image builds its IGExtendedContent by hand, since this
  // helper never sets that field.
  if (!image.empty()) x.previewImage = IGPreviewImage{std::move(image), ""};
  return x;
}

// Each row pins all five outputs, so a link that lands in the wrong field fails as surely as a
// missing one. A body normally takes the place of the content's own text or placeholder; the
// view-once image in mode 1 is the exception, where the placeholder replaces the body.
TEST(ConvertIG, EveryContentKind) {
  struct Case {
    const char* name;
    IGMessage rec;
    std::string text, kind, photo, video, audio;
  };
  // Expected both for a kind the converter does not handle and for a record with no content at
  // all, as long as the body is empty.
  const std::string other(kIGOtherText);
  // View mode 2 keeps the media, while modes 1 and 0 leave only a placeholder with no kind or
  // link. An empty attachment list gives an image no kind, but a list with one null entry still
  // gives a photo without a link. Shared posts join description, title and address with newlines
  // and skip blank parts; a body stands in for the description, so body "ồ" with title "Bài" gives
  // "ồ\nBài". The shared posts here become links when they have a picture and get no kind without
  // one.
  const std::vector<Case> cases = {
      {"text body wins over text content", igRecord(IGTextContent{"nội dung"}, "thân"), "thân", "",
       "", "", ""},
      {"empty body takes the text content", igRecord(IGTextContent{"nội dung"}), "nội dung", "", "",
       "", ""},
      {"image", igRecord(IGImageContent{{igAtt("https://c/a.jpg", "https://c/p.jpg")}}), "",
       "photo", "https://c/a.jpg", "", ""},
      {"image with a manifest is a video",
       igRecord(IGImageContent{{igAtt("https://c/v.mp4", "https://c/p.jpg", "<MPD/>")}}), "",
       "video", "https://c/p.jpg", "https://c/v.mp4", ""},
      {"blank CDN link falls back", igRecord(IGImageContent{{igAtt("  ")}}), "", "photo",
       "https://fb/full", "", ""},
      {"image without attachments", igRecord(IGImageContent{}), "", "", "", "", ""},
      {"null attachment", igRecord(IGImageContent{{std::nullopt}}), "", "photo", "", "", ""},
      {"video", igRecord(IGVideoContent{{igAtt("https://c/v.mp4", "https://c/p.jpg")}}), "",
       "video", "https://c/p.jpg", "https://c/v.mp4", ""},
      {"multi-media of three",
       igRecord(IGMultiMediaContent{
           {igAtt("https://c/1.jpg"), igAtt("https://c/2.jpg"), igAtt("https://c/3.jpg")}}),
       "(3 ảnh/video – mở Instagram để xem hết)", "photo", "https://c/1.jpg", "", ""},
      {"multi-media keeps its text",
       igRecord(IGMultiMediaContent{{igAtt("https://c/1.jpg"), igAtt("https://c/2.jpg")}}, "xem"),
       "xem", "photo", "https://c/1.jpg", "", ""},
      {"multi-media of one", igRecord(IGMultiMediaContent{{igAtt("https://c/1.jpg")}}), "", "photo",
       "https://c/1.jpg", "", ""},
      {"view-once image kept", igRecord(IGViewOnceImageContent{2, igAtt("https://c/o.jpg")}), "",
       "photo", "https://c/o.jpg", "", ""},
      {"view-once image once",
       igRecord(IGViewOnceImageContent{1, igAtt("https://c/o.jpg")}, "thân bị thay"),
       std::string(kIGViewOnceImageText), "", "", "", ""},
      {"view-once video kept",
       igRecord(IGViewOnceVideoContent{2, igAtt("https://c/o.mp4", "https://c/op.jpg")}), "",
       "video", "https://c/op.jpg", "https://c/o.mp4", ""},
      {"view-once video once", igRecord(IGViewOnceVideoContent{0, std::nullopt}),
       std::string(kIGViewOnceVideoText), "", "", "", ""},
      {"animated sticker",
       igRecord(
           IGAnimatedContent{{IGAnimatedAttachment{"https://c/p.png", "https://c/a.webp", true}}}),
       "", "sticker", "https://c/a.webp", "", ""},
      {"GIF without WebP link",
       igRecord(IGAnimatedContent{{IGAnimatedAttachment{"https://c/p.gif", " ", false}}}), "",
       "photo", "https://c/p.gif", "", ""},
      {"animated with a null entry", igRecord(IGAnimatedContent{{std::nullopt}}), "", "", "", "",
       ""},
      {"audio", igRecord(IGAudioContent{{IGAudioAttachment{"https://c/a.m4a"}}}), "", "audio", "",
       "", "https://c/a.m4a"},
      {"audio without attachments", igRecord(IGAudioContent{}), "", "audio", "", "", ""},
      {"sticker", igRecord(IGStickerContent{"https://c/s.png"}), "", "sticker", "https://c/s.png",
       "", ""},
      {"shared post",
       igRecord(IGSharedContent{igShared("Bài viết", "https://instagram/p/1", "https://c/x.jpg"),
                                "mô tả"}),
       "mô tả\nBài viết\nhttps://instagram/p/1", "link", "https://c/x.jpg", "", ""},
      {"shared post with a body", igRecord(IGSharedContent{igShared("Bài", "", ""), "mô tả"}, "ồ"),
       "ồ\nBài", "", "", "", ""},
      {"shared post with the second preview image",
       igRecord(IGSharedContent{IGExtendedContent{" ", "Tiêu đề", "Đầu", "", std::nullopt,
                                                  IGPreviewImage{"", "https://c/fallback.jpg"}},
                                ""}),
       "Tiêu đề", "link", "https://c/fallback.jpg", "", ""},
      {"shared post with the header title",
       igRecord(
           IGSharedContent{IGExtendedContent{"", "", "Đầu", "", std::nullopt, std::nullopt}, ""}),
       "Đầu", "", "", "", ""},
      {"shared post showing nothing", igRecord(IGSharedContent{std::nullopt, ""}),
       std::string(kIGSharedText), "", "", "", ""},
      {"other kind", igRecord(IGOtherContent{"music"}), other, "", "", "", ""},
      {"other kind with a body", igRecord(IGOtherContent{"ai"}, "câu trả lời"), "câu trả lời", "",
       "", "", ""},
      {"no content", igRecord(std::nullopt), other, "", "", "", ""},
  };
  for (const auto& c : cases) {
    auto m = igConvert(c.rec, kIGMe, kIGNow);
    // Has to be an ASSERT because m is dereferenced below; a row that stores nothing therefore
    // ends the test, and the rows after it do not run.
    ASSERT_TRUE(m) << c.name;
    EXPECT_EQ(m->text(), c.text) << c.name;
    EXPECT_EQ(m->kind(), c.kind) << c.name;
    EXPECT_EQ(m->photo(), c.photo) << c.name;
    EXPECT_EQ(m->video(), c.video) << c.name;
    EXPECT_EQ(m->audio(), c.audio) << c.name;
  }
}

// One record is converted three times with changes in between, so each block depends on the values
// the block before it left in rec.
TEST(ConvertIG, RecordFields) {
  IGMessage rec = igRecord(IGTextContent{"x"}, "  chào  ");
  rec.replyToId = "mid.0";
  rec.sender = IGSender{"  ", IGUser{42, "lan.nguyen", "  ", "", ""}};
  // Four entries come down to one: the null is skipped, the empty emoji from 6 leaves no reaction,
  // and the second entry from 5 replaces the first, which leaves 5 with the heart.
  rec.reactions = {IGReaction{5, "😀"}, std::nullopt, IGReaction{6, ""}, IGReaction{5, "❤️"}};
  auto m = igConvert(rec, kIGMe, kIGNow);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id(), "mid.1");
  EXPECT_EQ(m->Date, 1'700'000'000);
  EXPECT_EQ(m->sender(), "42");
  EXPECT_FALSE(m->Out);
  EXPECT_EQ(m->text(), "  chào  ");  // untrimmed
  EXPECT_EQ(m->replyTo(), "mid.0");
  EXPECT_EQ(m->senderName(), "lan.nguyen");  // blank display and full names
  EXPECT_EQ(m->reacts(), (Reacts{{"5", "❤️"}}));

  // A name counts as missing when it holds nothing but spaces, yet a usable one is stored as it
  // came, with the spaces around it.
  rec.sender = IGSender{" Lan ", std::nullopt};
  rec.senderMessagingId = kIGMe;
  rec.reactions.clear();
  m = igConvert(rec, kIGMe, kIGNow);
  EXPECT_EQ(m->senderName(), " Lan ");
  EXPECT_TRUE(m->Out);
  EXPECT_FALSE(m->hasReacts());

  // An unknown own id makes nothing outgoing, even a sender id of 0.
  rec.senderMessagingId = 0;
  EXPECT_FALSE(igConvert(rec, 0, kIGNow)->Out);
}

TEST(ConvertIG, TimesAndRecordsThatStoreNothing) {
  // None of these gives a positive number of whole seconds: 999 ms is cut to 0, just like a time
  // of 0, and -5000 ms would be a date before 1970. All three must take the clock passed in.
  for (int64_t ms : {int64_t{0}, int64_t{-5000}, int64_t{999}}) {
    IGMessage rec = igRecord(IGTextContent{"x"});
    rec.timestampMs = ms;
    EXPECT_EQ(igConvert(rec, kIGMe, kIGNow)->Date, kIGNow) << ms;
  }
  IGMessage huge = igRecord(IGTextContent{"x"});
  // The upper end has no such fallback: the largest value is divided by 1000 and stored, however
  // far in the future it lies.
  huge.timestampMs = INT64_MAX;
  EXPECT_EQ(igConvert(huge, kIGMe, kIGNow)->Date, INT64_MAX / 1000);

  EXPECT_FALSE(igConvert(std::nullopt, kIGMe, kIGNow));
  IGMessage noId = igRecord(IGTextContent{"x"});
  // The text stays in place, so the empty id alone must be what stops the record from being
  // stored.
  noId.id.clear();
  EXPECT_FALSE(igConvert(noId, kIGMe, kIGNow));
  // The admin content decides here: the record is dropped although its body has text that would
  // otherwise be stored.
  EXPECT_FALSE(igConvert(igRecord(IGAdminTextContent{}, "A đã đổi tên nhóm"), kIGMe, kIGNow));

  // With one-byte characters the cut falls exactly on the bound, so the 10 extra bytes go and
  // nothing more.
  IGMessage longText = igRecord(std::nullopt, std::string(kMaxTextBytes + 10, 'a'));
  EXPECT_EQ(igConvert(longText, kIGMe, kIGNow)->text().size(), kMaxTextBytes);
}

// The pair holds the media link first and the preview link second. Each side falls back on its
// own: the padded CDN link is not blank and comes back untrimmed, while the tab-only preview gives
// way to its fallback. A null attachment yields two empty strings.
TEST(ConvertIG, AttachmentLinks) {
  EXPECT_EQ(igAttURL(std::nullopt), (std::pair<std::string, std::string>{}));
  EXPECT_EQ(igAttURL(igAtt(" https://c/a ", "\t")),
            (std::pair<std::string, std::string>{" https://c/a ", "https://fb/preview"}));
}

}  // namespace
}  // namespace mx
