// The pure rules of a send: upload name and type, the link flag, the send task's source, the
// service's id for the sent message, the attachment id an upload yields and the record of a file.
#include "messenger/send_rules.h"

#include <gtest/gtest.h>

#include <string>

#include "messenger/media_in.h"

namespace mx {
namespace {

// A kind other than "video" or "file" leaves both flags unset, which makes the file a photo.
MediaIn media(std::string ext, std::string kind = "", std::string name = "",
              std::string data = "x") {
  MediaIn m;
  m.Data = std::move(data);
  m.Ext = std::move(ext);
  m.IsVideo = kind == "video";
  m.IsFile = kind == "file";
  m.Name = std::move(name);
  return m;
}

// A PNG's signature and header chunk, enough to be sniffed.
const char kPngBytes[] = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0";
// The length has to be given, as the bytes contain zeros: built from the pointer alone, the string
// would end after the 8-byte signature. The 1 taken off is the literal's own terminator.
const std::string kPng(kPngBytes, sizeof kPngBytes - 1);

// The extension keeps its case in the name but is matched without regard to case for the type:
// .JpEg gives photo.JpEg and image/jpeg. A document's own name is trimmed, and a blank one falls
// back to "tep" plus the extension.
TEST(SendRules, FileNameAndType) {
  struct Case {
    MediaIn m;
    const char* name;
    const char* type;
  };
  const Case cases[] = {
      {media(".jpg"), "photo.jpg", "image/jpeg"},
      {media(".PNG"), "photo.PNG", "image/png"},
      {media(".JpEg"), "photo.JpEg", "image/jpeg"},
      {media(".mov", "video"), "video.mov", "video/quicktime"},
      {media(".pdf", "file", "  "), "tep.pdf", "application/pdf"},
      {media(".docx", "file", " Hợp đồng.docx "), "Hợp đồng.docx",
       "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {media(".rar", "file", "a.rar"), "a.rar", "application/vnd.rar"},
      {media(".csv", "file", "", "a,b"), "tep.csv", "text/csv"},
      // Not in the table: the bytes decide.
      {media(".heic", "", "", kPng), "photo.heic", "image/png"},
      {media("", "file", "", kPng), "tep", "image/png"},
      {media(".bin", "file", "x.bin", std::string("\0\x01\x02", 3)), "x.bin",
       "application/octet-stream"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fileName(c.m), c.name) << c.m.Ext;
    EXPECT_EQ(mime(c.m), c.type) << c.m.Ext;
  }
}

TEST(SendRules, LinksSourceAndReadMark) {
  // The prefix may stand anywhere in the text, but it is matched in lower case only and needs both
  // slashes.
  for (auto [text, links] : {std::pair{"xem https://a.vn nhé", true},
                             {"http://a", true},
                             {"HTTPS://A.VN", false},
                             {"https:/a", false},
                             {"", false}}) {
    EXPECT_EQ(textHasLinks(text), links) << text;
  }
  Thread t;
  EXPECT_EQ(sendTask(t, 7, 99).source, kSendSourceInbox);
  t.Pending = true;
  SendMessageTask s = sendTask(t, 7, 99);
  EXPECT_EQ(s.source, kSendSourcePending);
  EXPECT_EQ(s.threadId, 7);
  EXPECT_EQ(s.offlineThreadingId, 99);
  EXPECT_EQ(s.initiatingSource, 1);
  EXPECT_EQ(s.sendType, kSendTypeText);
  EXPECT_EQ(s.syncGroup, kSyncGroupMain);
  ThreadMarkReadTask r = markReadAfterSend(7, 1'700'000'000'123);
  EXPECT_EQ(r.threadId, 7);
  EXPECT_EQ(r.lastReadWatermarkMs, 1'700'000'000'123);
  EXPECT_EQ(r.syncGroup, kSyncGroupMain);
}

// The rows pair an offline id, written in decimal, with the server's id. The last row for 42 that
// has a non-empty id wins; without one, the offline id itself is returned, so the sent message
// still has an id to be stored under.
TEST(SendRules, ServersIdForTheSentMessage) {
  auto table = [](std::vector<std::pair<std::string, std::string>> rows) {
    SyncTable t;
    for (auto& [otid, id] : rows) t.replaceOptimistic.push_back({otid, id});
    return std::optional<SyncTable>(t);
  };
  struct Case {
    const char* name;
    std::optional<SyncTable> answer;
    std::string id;
  };
  const Case cases[] = {
      {"no table", std::nullopt, "42"},
      {"no row", table({}), "42"},
      {"another message's row", table({{"41", "mid.a"}}), "42"},
      {"its row", table({{"41", "mid.a"}, {"42", "mid.b"}}), "mid.b"},
      {"the last of several", table({{"42", "mid.b"}, {"42", "mid.c"}}), "mid.c"},
      {"a row without an id is no id", table({{"42", "mid.b"}, {"42", ""}}), "mid.b"},
  };
  for (const auto& c : cases) EXPECT_EQ(sentMessageId(c.answer, 42), c.id) << c.name;
}

TEST(SendRules, AttachmentIdIsTheFirstOfVideoAudioImageGifFile) {
  struct Case {
    UploadedMedia up;
    int64_t id;
  };
  // The numbers differ from slot to slot, so the result tells which slot was picked: {0, 0, 3, 4,
  // 5} gives 3. Zero means an empty slot, and all zeros give 0, no attachment.
  const Case cases[] = {
      {{0, 0, 0, 0, 0}, 0}, {{1, 2, 3, 4, 5}, 1}, {{0, 2, 3, 4, 5}, 2},
      {{0, 0, 3, 4, 5}, 3}, {{0, 0, 0, 4, 5}, 4}, {{0, 0, 0, 0, 5}, 5},
  };
  for (const auto& c : cases) EXPECT_EQ(attachmentId(c.up), c.id);
}

TEST(SendRules, RecordOfASentFile) {
  struct Case {
    MediaIn m;
    const char* caption;
    const char* text;
    std::string_view kind;
  };
  const Case cases[] = {
      {media(".jpg"), "Ảnh đẹp", "Ảnh đẹp", kKindPhoto},
      {media(".mp4", "video"), "", "", kKindVideo},
      {media(".pdf", "file", "bao-gia.pdf"), "gửi anh", "📎 bao-gia.pdf\ngửi anh", ""},
      {media(".pdf", "file", "bao-gia.pdf"), "", "📎 bao-gia.pdf", ""},
  };
  // Taken by copy, since the caption is set on the case's own MediaIn and the table is const. A
  // document's record has an empty kind, and its name goes on a line before the caption.
  for (auto c : cases) {
    c.m.Caption = c.caption;
    Msg m = sentMediaMsg(c.m, fileName(c.m));
    EXPECT_EQ(m.text(), c.text);
    EXPECT_EQ(m.kind(), c.kind);
  }
}

}  // namespace
}  // namespace mx
