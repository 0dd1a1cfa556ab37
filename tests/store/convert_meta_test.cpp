// Messenger message rows with their attachments into store messages.
#include "store/convert_meta.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace mx {
namespace {

// Own and peer ids are both positive and differ, so message() gives an incoming row; its sender
// has to be changed to this id to make it outgoing.
constexpr int64_t kOwnUser = 1000;
constexpr int64_t kPeerUser = 2000;

// Sets a valid thread, id, sender and time but no content. With the default empty text the row
// stores nothing by itself, so a case has to add text, an attachment or the unsent flag before it
// can expect a result.
SyncMessage message(std::string text = "") {
  SyncMessage m;
  m.row.threadKey = 555;
  m.row.messageId = "mid.1";
  m.row.senderId = kPeerUser;
  m.row.text = std::move(text);
  m.row.timestampMs = 1'700'000'000'123;
  return m;
}

// Filled by position: message id, type, preview, playable URL, file name. The last three are all
// strings, so swapping two of them still compiles and shows only as a failing case.
BlobAttachment blob(int64_t type, std::string preview, std::string playable,
                    std::string fileName = "") {
  return {"mid.1", type, std::move(preview), std::move(playable), std::move(fileName)};
}

// What a converted message shows of its content.
struct Content {
  // The expected values in the table are written by position in this order: kind, text, photo,
  // video, audio. Moving a member changes the meaning of every row without a compile error.
  std::string kind, text, photo, video, audio;
  // Compares all five members, so a row also fails on a field that should have stayed empty.
  bool operator==(const Content&) const = default;
};

// GoogleTest finds this through the namespace of Content and uses it to print both sides of a
// failed comparison; without it the failure would show raw bytes.
std::ostream& operator<<(std::ostream& os, const Content& c) {
  return os << "{kind=" << c.kind << " text=" << c.text << " photo=" << c.photo
            << " video=" << c.video << " audio=" << c.audio << "}";
}

// Copies each value into a string of its own, so the result does not depend on how long the
// message lives.
Content contentOf(const Msg& m) {
  return {std::string(m.kind()), std::string(m.text()), std::string(m.photo()),
          std::string(m.video()), std::string(m.audio())};
}

struct ContentCase {
  // Used twice: in the failure messages and, through caseName, as part of the test's name. It must
  // therefore stay unique even after its spaces and punctuation have become underscores.
  const char* name;
  SyncMessage in;
  Content want;
};

class ConvertMetaContent : public ::testing::TestWithParam<ContentCase> {};

// Runs once for each row of kContentCases. The contact map is empty because sender names play no
// part in the five compared fields.
TEST_P(ConvertMetaContent, KindTextAndUrls) {
  const ContentCase& c = GetParam();
  auto got = convertMeta(c.in, kOwnUser, {});
  ASSERT_TRUE(got) << c.name;
  EXPECT_EQ(contentOf(got->msg), c.want) << c.name;
}

// Replaces all four attachment lists instead of adding to them, so a second call on the same
// message would drop what the first one set. Rows that need only a later list pass {} for the ones
// before it.
SyncMessage with(SyncMessage m, std::vector<BlobAttachment> blobs,
                 std::vector<StickerAttachment> stickers = {}, std::vector<XmaAttachment> xmas = {},
                 std::vector<PlainAttachment> plain = {}) {
  m.blobs = std::move(blobs);
  m.stickers = std::move(stickers);
  m.xmas = std::move(xmas);
  m.attachments = std::move(plain);
  return m;
}

// Sets only the flag. The flag is not content in itself: with an empty text the row is stored only
// if something else, such as a link title, supplies the text.
SyncMessage admin(std::string text) {
  SyncMessage m = message(std::move(text));
  m.row.isAdminMessage = true;
  return m;
}

const ContentCase kContentCases[] = {
    {"plain text", message("hi"), {"", "hi", "", "", ""}},
    // Blob attachments by type: images take the preview, else the playable URL.
    {"image",
     with(message(), {blob(kBlobImage, "p.jpg", "full.jpg")}),
     {"photo", "", "p.jpg", "", ""}},
    {"image without preview",
     with(message(), {blob(kBlobImage, "", "full.jpg")}),
     {"photo", "", "full.jpg", "", ""}},
    {"animated image",
     with(message(), {blob(kBlobAnimatedImage, "a.gif", "")}),
     {"photo", "", "a.gif", "", ""}},
    {"ephemeral image",
     with(message(), {blob(kBlobEphemeralImage, "", "e.jpg")}),
     {"photo", "", "e.jpg", "", ""}},
    {"video",
     with(message(), {blob(kBlobVideo, "thumb.jpg", "v.mp4")}),
     {"video", "", "thumb.jpg", "v.mp4", ""}},
    {"video without thumbnail",
     with(message(), {blob(kBlobVideo, "", "v.mp4")}),
     {"video", "", "", "v.mp4", ""}},
    {"ephemeral video",
     with(message(), {blob(kBlobEphemeralVideo, "t.jpg", "e.mp4")}),
     {"video", "", "t.jpg", "e.mp4", ""}},
    {"audio ignores preview",
     with(message(), {blob(kBlobAudio, "wave.png", "a.mp4")}),
     {"audio", "", "", "", "a.mp4"}},
    {"voice clip",
     with(message(), {blob(kBlobVoiceClip, "", "voice.mp4")}),
     {"audio", "", "", "", "voice.mp4"}},
    {"file named, no caption",
     with(message(), {blob(kBlobFile, "", "f", "report.pdf")}),
     {"file", "📎 report.pdf", "", "", ""}},
    {"file with caption",
     with(message("see this"), {blob(kBlobFile, "", "f", "report.pdf")}),
     {"file", "see this", "", "", ""}},
    {"file without name", with(message(), {blob(kBlobFile, "", "f")}), {"file", "", "", "", ""}},
    {"unknown blob type",
     with(message(), {blob(77, "x.jpg", "x", "x.bin")}),
     {"file", "📎 x.bin", "", "", ""}},
    {"blob type 0", with(message(), {blob(0, "", "")}), {"file", "", "", "", ""}},
    {"only the first blob counts",
     with(message(), {blob(kBlobImage, "p.jpg", ""), blob(kBlobVideo, "t.jpg", "v.mp4")}),
     {"photo", "", "p.jpg", "", ""}},
    // Stickers win over blobs but leave a video's URL in place.
    {"sticker",
     with(message(), {}, {{"mid.1", "s.png", "sp.png"}}),
     {"sticker", "", "s.png", "", ""}},
    {"sticker without image",
     with(message(), {}, {{"mid.1", "", "sp.png"}}),
     {"sticker", "", "sp.png", "", ""}},
    {"video with sticker",
     with(message(), {blob(kBlobVideo, "thumb.jpg", "v.mp4")}, {{"mid.1", "s.png", ""}}),
     {"sticker", "", "s.png", "v.mp4", ""}},
    {"only the first sticker counts",
     with(message(), {}, {{"mid.1", "s1.png", ""}, {"mid.1", "s2.png", ""}}),
     {"sticker", "", "s1.png", "", ""}},
    // Rich links: title and address joined, preview as photo, only when nothing else set a kind.
    {"link",
     with(message(), {}, {}, {{"mid.1", "Title", "https://x.test", "p.jpg"}}),
     {"link", "Title\nhttps://x.test", "p.jpg", "", ""}},
    {"link keeps the caption",
     with(message("look"), {}, {}, {{"mid.1", "Title", "https://x.test", ""}}),
     {"link", "look", "", "", ""}},
    {"link with title only",
     with(message(), {}, {}, {{"mid.1", "  Title ", "", ""}}),
     {"link", "Title", "", "", ""}},
    {"link with address only",
     with(message(), {}, {}, {{"mid.1", "", "https://x.test", ""}}),
     {"link", "https://x.test", "", "", ""}},
    {"link trims unicode space",
     with(message(), {}, {}, {{"mid.1", "\u00a0Title\u3000", "", ""}}),
     {"link", "Title", "", "", ""}},
    {"empty link still a link",
     with(message(), {}, {}, {{"mid.1", " ", "\t", ""}}),
     {"link", "", "", "", ""}},
    {"link after a photo is ignored",
     with(message(), {blob(kBlobImage, "p.jpg", "")}, {}, {{"mid.1", "T", "u", "x.jpg"}}),
     {"photo", "", "p.jpg", "", ""}},
    {"link after a sticker is ignored",
     with(message(), {}, {{"mid.1", "s.png", ""}}, {{"mid.1", "T", "u", "x.jpg"}}),
     {"sticker", "", "s.png", "", ""}},
    // Plain attachments: a link without a picture, after rich links.
    {"plain attachment",
     with(message(), {}, {}, {}, {{"mid.1", "Shared post", "https://p"}}),
     {"link", "Shared post\nhttps://p", "", "", ""}},
    {"plain attachment keeps caption",
     with(message("cap"), {}, {}, {}, {{"mid.1", "T", "u"}}),
     {"link", "cap", "", "", ""}},
    {"rich link before plain",
     with(message(), {}, {}, {{"mid.1", "Rich", "r", ""}}, {{"mid.1", "Plain", "p"}}),
     {"link", "Rich\nr", "", "", ""}},
    {"plain after a file is ignored",
     with(message(), {blob(kBlobFile, "", "", "a.txt")}, {}, {}, {{"mid.1", "T", "u"}}),
     {"file", "📎 a.txt", "", "", ""}},
    // Service notices with text become system messages, whatever else they carry.
    {"service notice", admin("Ann named the group"), {"system", "Ann named the group", "", "", ""}},
    {"service notice with photo",
     with(admin("Ann changed the photo"), {blob(kBlobImage, "g.jpg", "")}),
     {"system", "Ann changed the photo", "g.jpg", "", ""}},
    {"service notice with a link title",
     with(admin(""), {}, {}, {{"mid.1", "Poll", "https://poll", ""}}),
     {"system", "Poll\nhttps://poll", "", "", ""}},
};

// GoogleTest accepts only letters, digits and underscores in a parameter name and wants each name
// once per suite. "file named, no caption" becomes "file_named__no_caption", with one underscore
// for each replaced character. Case names should stay plain ASCII, because std::isalnum is defined
// only for values that fit an unsigned char.
std::string caseName(const ::testing::TestParamInfo<ContentCase>& info) {
  std::string out;
  for (const char* p = info.param.name; *p; ++p) out += std::isalnum(*p) ? *p : '_';
  return out;
}

// A new row in the table needs no other change. Its test is called
// Table/ConvertMetaContent.KindTextAndUrls/ followed by the converted case name, which is what a
// test filter has to match.
INSTANTIATE_TEST_SUITE_P(Table, ConvertMetaContent, ::testing::ValuesIn(kContentCases), caseName);

TEST(ConvertMeta, RowFieldsOfAnIncomingMessage) {
  SyncMessage m = message("hello");
  m.row.replyToId = "mid.0";
  ContactMap contacts;
  // Contacts are looked up by the sender id written as decimal text, so the key must match what
  // sender() returns.
  contacts["2000"] = {"Lan", "lan.jpg"};
  auto got = convertMeta(m, kOwnUser, contacts);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->threadKey, "555");
  // Refers into got, which therefore has to outlive every check below.
  const Msg& msg = got->msg;
  EXPECT_EQ(msg.id(), "mid.1");
  EXPECT_EQ(msg.Date, 1'700'000'000);  // milliseconds cut to whole seconds
  EXPECT_FALSE(msg.Out);
  EXPECT_EQ(msg.sender(), "2000");
  EXPECT_EQ(msg.senderName(), "Lan");
  EXPECT_EQ(msg.replyTo(), "mid.0");
  EXPECT_FALSE(msg.Unsent);
  EXPECT_FALSE(msg.E2EE);
  EXPECT_TRUE(msg.gone().empty());
  EXPECT_FALSE(msg.hasReacts());
  EXPECT_FALSE(msg.hasMedia());
}

// A message is outgoing only when its sender id is positive and equals the own id. Equality alone
// is not enough: 0 with 0 and -7 with -7 both match and must still come out as incoming, with no
// sender id and no name.
TEST(ConvertMeta, SenderDecidesOutAndName) {
  struct Case {
    const char* name;
    int64_t sender, own;
    bool out;
    std::string senderId, senderName;
  };
  ContactMap contacts;
  // The account's own contact is listed too, because an outgoing message gets its sender name from
  // the same map.
  contacts["1000"] = {"Me", ""};
  contacts["2000"] = {"Lan", ""};
  const Case cases[] = {
      {"own message", kOwnUser, kOwnUser, true, "1000", "Me"},
      {"someone else", kPeerUser, kOwnUser, false, "2000", "Lan"},
      {"unknown contact", 3000, kOwnUser, false, "3000", ""},
      {"own id not known yet", kPeerUser, 0, false, "2000", "Lan"},
      // A missing sender must not pass for the account's own message while its id is unknown.
      {"no sender, no own id", 0, 0, false, "", ""},
      {"no sender", 0, kOwnUser, false, "", ""},
      // A negative id names nobody either, not even an account whose own id is negative.
      {"negative sender", -7, kOwnUser, false, "", ""},
      {"negative sender, same own id", -7, -7, false, "", ""},
      {"lowest sender", std::numeric_limits<int64_t>::min(), kOwnUser, false, "", ""},
  };
  for (const Case& c : cases) {
    SyncMessage m = message("x");
    m.row.senderId = c.sender;
    auto got = convertMeta(m, c.own, contacts);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->msg.Out, c.out) << c.name;
    EXPECT_EQ(got->msg.sender(), c.senderId) << c.name;
    EXPECT_EQ(got->msg.senderName(), c.senderName) << c.name;
  }
}

TEST(ConvertMeta, UnsentMessageIsStoredWithoutContent) {
  // There is no text and no attachment, so the same row without the flag would be dropped as
  // empty. Being unsent has to count as a reason to store it, or the withdrawal would leave no
  // trace.
  SyncMessage m = message();
  m.row.isUnsent = true;
  auto got = convertMeta(m, kOwnUser, {});
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->msg.Unsent);
  EXPECT_EQ(preview(got->msg), kUnsentText);
}

// A row needs a message id, a positive thread key, and either content or the unsent flag.
TEST(ConvertMeta, RowsThatStoreNothing) {
  struct Case {
    const char* name;
    SyncMessage in;
  };
  // The rows with a bad id or thread key carry text, so that they cannot be dropped merely for
  // being empty.
  SyncMessage noId = message("text");
  noId.row.messageId.clear();
  SyncMessage noThread = message("text");
  noThread.row.threadKey = 0;
  SyncMessage negativeThread = message("text");
  negativeThread.row.threadKey = -555;
  SyncMessage lowestThread = message("text");
  lowestThread.row.threadKey = std::numeric_limits<int64_t>::min();
  SyncMessage emptyNotice = admin("");
  // The unsent flag makes up for missing content but not for a missing id.
  SyncMessage unsentNoId = message();
  unsentNoId.row.isUnsent = true;
  unsentNoId.row.messageId.clear();
  const Case cases[] = {
      {"no message id", noId},
      {"thread key 0", noThread},
      {"negative thread key", negativeThread},
      {"lowest thread key", lowestThread},
      {"no text, no attachment", message()},
      {"empty service notice", emptyNotice},
      {"unsent without id", unsentNoId},
      {"default row", SyncMessage{}},
  };
  for (const Case& c : cases) EXPECT_FALSE(convertMeta(c.in, kOwnUser, {})) << c.name;
}

TEST(ConvertMeta, ExtremeAndMalformedValuesConvertSafely) {
  SyncMessage m = message();
  m.row.threadKey = std::numeric_limits<int64_t>::max();
  m.row.senderId = std::numeric_limits<int64_t>::max();
  // Unlike an Instagram record, a row with a time before 1970 does not take the current time; the
  // value is only divided by 1000, which cuts towards zero, and stays negative.
  m.row.timestampMs = std::numeric_limits<int64_t>::min();
  // Bytes that are not UTF-8 stay text; a stray lead byte at the end must not be read past.
  m.xmas = {{"other-id", "\xff\xfe title \xe2\x82", "\x80", ""}};
  auto got = convertMeta(m, kOwnUser, {});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->threadKey, "9223372036854775807");
  EXPECT_EQ(got->msg.sender(), "9223372036854775807");
  EXPECT_EQ(got->msg.Date, std::numeric_limits<int64_t>::min() / 1000);
  EXPECT_EQ(got->msg.kind(), kKindLink);
  // The link's id, "other-id", differs from the row's "mid.1" and the link is still used: the
  // converter takes whatever attachments the SyncMessage holds. Title and address are joined with
  // a newline, and their malformed bytes pass through unchanged.
  EXPECT_EQ(got->msg.text(), "\xff\xfe title \xe2\x82\n\x80");
}

// Whatever size of text the platform sends, a stored message holds at most kMaxTextBytes of it,
// cut where a character ends.
TEST(ConvertMeta, LongTextsAreCutOnACharacterBoundary) {
  // One byte short of the bound, so the length of what follows decides the cut. Adding the
  // two-byte Đ gives one byte too many, and the whole character goes. Dropping two bytes and
  // adding a four-byte emoji also ends one over, leaving kMaxTextBytes - 3. Dropping one byte and
  // adding Đ lands exactly on the bound, so Đ stays.
  const std::string justUnder(kMaxTextBytes - 1, 'a');
  struct Case {
    const char* name;
    SyncMessage in;
    std::string want;
  };
  // The bound covers the finished text, not the single field it came from. The long link title
  // leaves no room for the newline and address, and the paper clip and space before a file name
  // use up 5 bytes that the name then lacks.
  const Case cases[] = {
      {"8 MB of ASCII", message(std::string(8u << 20, 'x')), std::string(kMaxTextBytes, 'x')},
      {"exactly the bound", message(std::string(kMaxTextBytes, 'x')),
       std::string(kMaxTextBytes, 'x')},
      // Đ is two bytes: its first byte is the last one within the bound.
      {"two-byte character across the bound", message(justUnder + "Đxyz"), justUnder},
      {"four-byte character across the bound", message(justUnder.substr(2) + "😀xyz"),
       justUnder.substr(2)},
      {"character ending on the bound", message(justUnder.substr(1) + "Đxyz"),
       justUnder.substr(1) + "Đ"},
      {"link title",
       with(message(), {}, {}, {{"mid.1", std::string(1u << 20, 't'), "https://u", ""}}),
       std::string(kMaxTextBytes, 't')},
      {"file name", with(message(), {blob(kBlobFile, "", "https://f", std::string(1u << 20, 'f'))}),
       "📎 " + std::string(kMaxTextBytes - std::string("📎 ").size(), 'f')},
  };
  for (const auto& c : cases) {
    auto got = convertMeta(c.in, kOwnUser, {});
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->msg.text().size(), c.want.size()) << c.name;
    // Compares inside EXPECT_TRUE so that a failure does not print two very long strings; the size
    // check above already tells how far off the text is.
    EXPECT_TRUE(got->msg.text() == c.want) << c.name;
  }
}

}  // namespace
}  // namespace mx
