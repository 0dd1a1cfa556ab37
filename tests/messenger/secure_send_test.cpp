// Sends, media, downloads, receipts and withdrawals of secure chats through a connected E2EE
// client: what goes out (addresses, content, file descriptions), what is stored, and the errors
// of each step; and the thumbnail size for every shape of picture.
#include <gtest/gtest.h>

#include <future>

#include "messenger/chat_actions.h"
#include "messenger/e2ee.h"
#include "messenger/media.h"
#include "messenger/media_in.h"
#include "messenger/secure_out.h"
#include "messenger/send.h"
#include "tests/account/e2ee_fixture.h"

namespace mx {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// The longer side becomes 400 and the shorter is scaled by the same ratio, cut down to a whole
// number but not below 1: 1920x1080 gives 400 * 1080 / 1920 = 225, huge x (huge - 1) gives 399
// rather than 400, and 2000x1 gives 0.2, raised to 1. A zero size or a negative side gives the
// full 400x400.
TEST(ThumbnailSize, FitsEveryShapeInto400) {
  struct Case {
    int64_t w, h;
    uint32_t tw, th;
  };
  // 400 times this value doesn't fit in int64_t, so these cases catch a scale worked out as a
  // plain 64-bit product.
  const int64_t huge = std::numeric_limits<int64_t>::max();
  const Case cases[] = {
      {1920, 1080, 400, 225}, {1080, 1920, 225, 400},     {0, 0, 400, 400},
      {-5, 100, 400, 400},    {2000, 1, 400, 1},          {1, 2000, 1, 400},
      {500, 500, 400, 400},   {huge, huge - 1, 400, 399}, {huge, 3, 400, 1},
      {3, huge, 1, 400},
  };
  for (const auto& c : cases) {
    const ThumbSize s = thumbnailSize(c.w, c.h);
    EXPECT_EQ(s.width, c.tw) << c.w << "x" << c.h;
    EXPECT_EQ(s.height, c.th) << c.w << "x" << c.h;
  }
}

// The tests share one-to-one chat 900 and group 901, both marked secure before the client
// connects. Answers are queued in e2ee under its mutex; one call uses up one answer, and with the
// queue empty the fake accepts.
class SecureSendTest : public test::E2EEFixture {
 protected:
  void SetUp() override {
    {
      Store& st = acc->store();
      MutexLock l(st.mu);
      Thread& one = st.thread("900");
      one.E2EE = true;
      Thread& group = st.thread("901");
      group.E2EE = true;
      group.Group = true;
    }
    wa = connectedClient();
    ASSERT_TRUE(wa);
  }
  ContextPtr ctx() { return Context::withTimeout(Context::background(), 60s); }
  static MediaIn photo() {
    MediaIn m;
    // The length is given because later checks rest on it: 4 marker bytes and the 5 characters of
    // " jpeg" make the 9 expected as the file length.
    m.Data = std::string("\xff\xd8\xff\xe0 jpeg", 9);
    m.Ext = ".jpg";
    m.Caption = "ảnh";
    m.Width = 1920;
    m.Height = 1080;
    return m;
  }
  WAContent lastContent() {
    // Needs at least one sent message, and std::get throws if the last one carries another kind of
    // payload, such as the application data of a revoke.
    auto sent = wa->sent();
    return std::get<WAContent>(sent.back().message.payload);
  }

  std::shared_ptr<test::FakeWAClient> wa;
};

TEST_F(SecureSendTest, TextGoesToTheChatsAddressAndIsStoredAsSent) {
  auto r = messenger::send(*acc, ctx(), "900", "chào");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->Out);
  EXPECT_TRUE(r->E2EE);
  EXPECT_EQ(r->text(), "chào");
  EXPECT_EQ(r->Date, 1'700'000'500);  // the server's time
  ASSERT_TRUE(messenger::send(*acc, ctx(), "901", "nhóm"));
  auto sent = wa->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].chat.text(), "900@msgr");
  EXPECT_EQ(sent[0].id, r->id());
  EXPECT_EQ(std::get<WAText>(std::get<WAContent>(sent[0].message.payload)).text, "chào");
  EXPECT_EQ(sent[1].chat.text(), "901@g.us");

  {
    MutexLock l(e2ee->mu);
    e2ee->sendAnswers.push_back(Error("không gửi được"));
  }
  auto failed = messenger::send(*acc, ctx(), "900", "lỗi");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "không gửi được");
}

TEST_F(SecureSendTest, APhotoIsDescribedSentStoredAndDownloadable) {
  auto r = messenger::sendMedia(*acc, ctx(), "900", photo());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->kind(), "photo");
  EXPECT_EQ(r->text(), "ảnh");
  auto image = std::get<WAImageMessage>(lastContent());
  EXPECT_EQ(image.caption, "ảnh");
  ASSERT_TRUE(image.image && image.image->transport && image.image->transport->integral);
  // The length and type describe the 9 uploaded bytes, while the thumbnail has the size worked out
  // from 1920x1080, that is 400x225; the picture's own width stays 1920 beside it.
  const WAAncillary& anc = image.image->transport->ancillary;
  EXPECT_EQ(anc.fileLength, 9u);
  EXPECT_EQ(anc.mime, "image/jpeg");
  ASSERT_TRUE(anc.thumbnail);
  EXPECT_EQ(anc.thumbnail->width, 400u);
  EXPECT_EQ(anc.thumbnail->height, 225u);
  EXPECT_EQ(image.image->width, 1920u);

  auto media = r->media();
  ASSERT_TRUE(media);
  EXPECT_EQ(media->Type, "WhatsApp Image Keys");
  // The stored media record alone must be enough to fetch the bytes back, without the message it
  // came with.
  auto bytes = messenger::downloadWA(*acc, ctx(), *media);
  ASSERT_TRUE(bytes) << bytes.error().text();
  EXPECT_EQ(*bytes, photo().Data);
}

TEST_F(SecureSendTest, AVideoWithoutItsPreviewAndADocumentWithoutCaption) {
  MediaIn video = photo();
  video.IsVideo = true;
  video.Ext = ".mp4";
  video.Dur = 0;
  video.Thumb = "preview";
  {
    MutexLock l(e2ee->mu);
    // Uploads take these answers in order, the video first and its preview second. A refused
    // preview doesn't fail the send: the message keeps a thumbnail entry without a file. With Dur
    // at 0 the seconds are left out instead of being sent as 0.
    e2ee->uploadAnswers.push_back(WAUpload{"/v/main", "o", "k", "s", "e", "side"});
    e2ee->uploadAnswers.push_back(Error("preview refused"));
  }
  auto r = messenger::sendMedia(*acc, ctx(), "900", video);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->kind(), "video");
  auto v = std::get<WAVideoMessage>(lastContent());
  ASSERT_TRUE(v.video && v.video->transport);
  EXPECT_FALSE(v.video->seconds);
  EXPECT_FALSE(v.video->transport->ancillary.fileLength);
  EXPECT_EQ(v.video->sidecar, "side");
  ASSERT_TRUE(v.video->transport->ancillary.thumbnail);
  EXPECT_FALSE(v.video->transport->ancillary.thumbnail->file);
  {
    MutexLock l(e2ee->mu);
    EXPECT_EQ(e2ee->uploadTypes,
              (std::vector<std::string>{"WhatsApp Video Keys", "WhatsApp Image Keys"}));
  }

  // The bytes and picture size of photo() stay, but IsFile makes this a document: it gets no
  // thumbnail and no stored media record, so only the text line tells of the file.
  MediaIn doc = photo();
  doc.IsFile = true;
  doc.Ext = ".pdf";
  doc.Name = "báo cáo.pdf";
  doc.Caption = "xem giúp";
  r = messenger::sendMedia(*acc, ctx(), "900", doc);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->text(), "📎 báo cáo.pdf\nxem giúp");
  EXPECT_FALSE(r->media());
  auto d = std::get<WADocumentMessage>(lastContent());
  EXPECT_EQ(d.fileName, "báo cáo.pdf");
  ASSERT_TRUE(d.document && d.document->transport);
  EXPECT_EQ(d.document->transport->ancillary.fileLength, 9u);
  EXPECT_FALSE(d.document->transport->ancillary.thumbnail);
}

TEST_F(SecureSendTest, FailedUploadsSendsAndDownloadsSayWhichStep) {
  {
    MutexLock l(e2ee->mu);
    e2ee->uploadAnswers.push_back(Error("HTTP 500"));
  }
  auto r = messenger::sendMedia(*acc, ctx(), "900", photo());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Tải tệp lên Messenger thất bại: HTTP 500");
  {
    MutexLock l(e2ee->mu);
    e2ee->sendAnswers.push_back(Error("refused"));
  }
  // The upload goes through this time, as its queued error is spent, so the failure comes from the
  // send and carries the other prefix.
  r = messenger::sendMedia(*acc, ctx(), "900", photo());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Gửi tệp Messenger thất bại: refused");

  // A well-formed description of a path the fake doesn't have gets as far as the download and
  // fails with 404, while text that can't be decoded is a bad response.
  auto missing = messenger::downloadWA(
      *acc, ctx(), WAMedia{"WhatsApp Image Keys", "", encodeIntegral({"", "", "", "/gone", 0})});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "download: HTTP 404");
  auto garbled = messenger::downloadWA(*acc, ctx(), WAMedia{"WhatsApp Image Keys", "", "zz"});
  ASSERT_FALSE(garbled);
  EXPECT_EQ(garbled.error().kind(), ErrKind::kBadResponse);
  acc->Stop();
  // The same undecodable record now gives the connection error: the client is looked for before
  // the record is decoded.
  auto stopped = messenger::downloadWA(*acc, ctx(), WAMedia{"WhatsApp Image Keys", "", "zz"});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "chưa kết nối E2EE");
}

TEST_F(SecureSendTest, ReadMarksSendReceiptsPerPeerAndUnsendSendsARevoke) {
  // Two peers' messages in the group, and one of the account's own.
  for (const auto& [id, sender] : std::vector<std::pair<std::string, std::string>>{
           {"a1", "200"}, {"b1", "300"}, {"a2", "200"}}) {
    WAMessageInfo info{id, {"901", 0, "g.us"}, {sender, 1, "msgr"}, false, "P", 1'700'000'100'000};
    wa->fire(WAMessageEvent{info, WAConsumerMessage{WAContent{WAText{"x"}}}, ""});
  }
  auto own = messenger::send(*acc, ctx(), "901", "của tôi");
  ASSERT_TRUE(own);

  messenger::markRead(*acc, "901");
  auto reads = wa->reads();
  // One receipt per sender, not per message: the two ids from 200 travel together, newest first,
  // and the account's own message is in neither receipt.
  ASSERT_EQ(reads.size(), 2u);
  std::map<std::string, std::vector<std::string>> bySender;
  for (const auto& r : reads) {
    EXPECT_EQ(r.chat.text(), "901@g.us");
    bySender[r.sender.text()] = r.ids;
  }
  EXPECT_EQ(bySender["200@msgr"], (std::vector<std::string>{"a2", "a1"}));
  EXPECT_EQ(bySender["300@msgr"], (std::vector<std::string>{"b1"}));

  ASSERT_TRUE(messenger::unsend(*acc, ctx(), "901", std::string(own->id())));
  auto sent = wa->sent();
  const auto& data = std::get<WAApplicationData>(sent.back().message.payload);
  ASSERT_TRUE(data.revoke);
  EXPECT_EQ(data.revoke->remoteAddress, "901@g.us");
  EXPECT_EQ(data.revoke->id, own->id());
  EXPECT_TRUE(data.revoke->fromMe);
  // In a group the revoke also names the message's author, here the account itself. It goes out as
  // a message of its own, so its id differs from the one it takes back.
  EXPECT_EQ(data.revoke->participant, "100001@msgr");
  EXPECT_NE(sent.back().id, own->id());

  wa->fire(WADisconnectedEvent{});
  auto another = messenger::send(*acc, ctx(), "900", "x");  // a disconnected client is used
  EXPECT_TRUE(another);
  // Unlike a send, a withdrawal is refused once the connection is down, even for a message that
  // has just gone out.
  auto refused = messenger::unsend(*acc, ctx(), "900", std::string(another->id()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Chưa kết nối phần mã hoá của Messenger, thử lại sau ít phút");
}

}  // namespace
}  // namespace mx
