// Instagram mode's sends, read marks, unsend and deletion through a scripted Instagram client:
// each request's variables, the retry of a text send, what is stored, and each failure's text.
#include <gtest/gtest.h>

#include <future>

#include "messenger/chat_actions.h"
#include "messenger/media_in.h"
#include "messenger/send.h"
#include "tests/account/ig_fixture.h"

namespace mx {
namespace {

using namespace std::chrono_literals;
using test::igText;
using test::igThread;

// Runs the messenger's send, media send, read mark, unsend and delete calls against a fake client.
// A test pushes an answer or an Error for one kind of request, calls the messenger function, then
// checks the recorded requests and the account's stored copy of the chat. Where nothing is pushed,
// the fake answers with a success of its own. Recorded calls pile up through a test, so counts and
// indexes depend on the steps before them.
constexpr int64_t kIGActT0 = 1'700'000'000'000;

class IGActionsTest : public test::IGAccountTest {
 protected:
  // The send's answer, moving the clock on until it comes: the retry's pause waits on it, beside
  // whatever else of the account does.
  Result<Msg> awaitSend(std::future<Result<Msg>>& sending) {
    // Each round waits up to 10 ms of real time and then adds a second to the fake clock, so a
    // pause of a few seconds is over after a few rounds.
    for (int i = 0; i < 1000; ++i) {
      if (sending.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) break;
      clock.advance(1s);
    }
    // If the rounds run out first, get() blocks until the send returns. It also takes the value
    // out, so a future can be passed here only once.
    return sending.get();
  }
  // Leaves chat t1 with two messages: m1 from user 11, and the account's own m2 one second later.
  // The newest message is therefore not the newest incoming one, which the read mark checks rely
  // on.
  IGActionsTest() {
    cli = loggedIn(IGThreadPage{{igThread("t1", 11, kIGActT0,
                                          {igText("m2", "t1", test::FakeIG::kOwnId, kIGActT0, "ừ"),
                                           igText("m1", "t1", 11, kIGActT0 - 1000, "chào")})},
                                "",
                                false});
    // The mailbox stores no messages: the chat's two come from a fetch of its details.
    ig->detail.push(
        test::igDetail(igThread("t1", 11, kIGActT0,
                                {igText("m2", "t1", test::FakeIG::kOwnId, kIGActT0, "ừ"),
                                 igText("m1", "t1", 11, kIGActT0 - 1000, "chào")})));
    {
      // The emptied long id makes igEnsureThread ask for the details pushed above. The inner scope
      // releases the store's lock before that call.
      MutexLock l(acc->store().mu);
      acc->store().findThread("t1")->IGLong.clear();
    }
    acc->igEnsureThread(ctx, *cli, "t1");
  }
  // IsFile keeps its default, so this goes out as a photo; MediaSend sets it to get the refusal of
  // plain files.
  MediaIn photo(std::string caption = "") {
    MediaIn m;
    m.Data = std::string("\xFF\xD8\xFF\xE0", 4) + "jpegbytes";
    m.Ext = ".jpg";
    m.Caption = std::move(caption);
    return m;
  }
  ContextPtr ctx = Context::background();
  std::shared_ptr<test::FakeIGClient> cli;
};

TEST_F(IGActionsTest, TextSend) {
  auto sent = messenger::send(*acc, ctx, "t1", "xin chào ");
  ASSERT_TRUE(sent) << sent.error().text();
  auto calls = ig->texts.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].threadId, "t1");
  // The text travels exactly as given, trailing space included.
  EXPECT_EQ(calls[0].text, "xin chào ");
  EXPECT_EQ(calls[0].sendAttribution, "igd_web_chat_tab:in_thread");
  EXPECT_FALSE(calls[0].recipients || calls[0].replyToMessageId || calls[0].forwardingData);
  // The offline threading id is made during the send, so the expected id is built from the
  // recorded request.
  EXPECT_EQ(sent->id(), "mid.$" + calls[0].offlineThreadingId);
  EXPECT_TRUE(sent->Out);
  EXPECT_EQ(sent->sender(), "17841400000000001");
  EXPECT_EQ(threadCopy("t1").Msgs.back().id(), sent->id());
  // The chat is marked read at the service afterwards, up to the newest incoming message.
  ASSERT_TRUE(test::eventually([&] { return ig->readChecks.count() == 1; }));
  // The check follows the mark, so once one check has been counted the read mark is already
  // recorded and index 0 exists.
  EXPECT_EQ(ig->reads.calls()[0].threadId, "long-t1");
  EXPECT_EQ(ig->reads.calls()[0].messageId, "m1");
  EXPECT_EQ(ig->readChecks.calls()[0].messageTimestampMs, kIGActT0 - 1000);

  // An answer without an id or time keeps the offline threading id and the clock's time.
  ig->texts.push(IGTextSent{});
  sent = messenger::send(*acc, ctx, "t1", "hai");
  // Here the id has no "mid.$" in front: it is the bare offline threading id.
  EXPECT_EQ(sent->id(), ig->texts.calls().back().offlineThreadingId);
  EXPECT_EQ(sent->Date, clock.unixSeconds());
}

TEST_F(IGActionsTest, TextSendRetriesOnceWithTheSameId) {
  // Only one error is pushed, so the second try meets the fake's default success.
  ig->texts.push(Error("read: reset", ErrKind::kNetwork));
  auto run = Context::background(clock);
  // The send blocks during its pause, so it runs on another thread while this one moves the clock.
  // The context is built on that same clock.
  auto sending =
      std::async(std::launch::async, [&] { return messenger::send(*acc, run, "t1", "a"); });
  auto sent = awaitSend(sending);
  ASSERT_TRUE(sent) << sent.error().text();
  auto calls = ig->texts.calls();
  ASSERT_EQ(calls.size(), 2u);
  // A new id on the second try would make it a different message instead of a repeat of the first.
  EXPECT_EQ(calls[0].offlineThreadingId, calls[1].offlineThreadingId);

  struct Case {
    const char* name;
    std::vector<Error> errors;
    std::string want;
  };
  // Two errors per case, one for each try. The text comes from the last one: "failing twice"
  // reports the HTTP status, not the "a" of the first try.
  const std::vector<Case> cases = {
      {"rate limited",
       {Error("x", ErrKind::kRateLimited), Error("x", ErrKind::kRateLimited)},
       "Gửi tin Instagram thất bại: Instagram đang giới hạn, hãy chờ ít phút"},
      {"failing twice",
       {Error("a", ErrKind::kNetwork), Error("HTTP status 500", ErrKind::kHttpStatus)},
       "Gửi tin Instagram thất bại: HTTP status 500"},
  };
  for (const auto& c : cases) {
    // Taken anew for each case, because the successful send above has already added a message.
    const size_t before = threadCopy("t1").Msgs.size();
    for (const auto& e : c.errors) ig->texts.push(e);
    auto failing =
        std::async(std::launch::async, [&] { return messenger::send(*acc, run, "t1", "b"); });
    auto r = awaitSend(failing);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
    EXPECT_EQ(threadCopy("t1").Msgs.size(), before) << c.name << ": a failed send stored";
  }

  // A request whose context ended is not tried again.
  auto ended = Context::background(clock);
  // Cancelled before the send starts. One request is still recorded, hence n + 1 below; a retry
  // would make it n + 2.
  ended->cancel();
  ig->texts.push(Error("cancelled", ErrKind::kCancelled));
  const size_t n = ig->texts.count();
  EXPECT_FALSE(messenger::send(*acc, ended, "t1", "c"));
  EXPECT_EQ(ig->texts.count(), n + 1);
}

TEST_F(IGActionsTest, MediaSend) {
  // The upload itself succeeds but its answer is all zeros, with no attachment to send, so it is
  // refused with a text of its own.
  ig->uploads.push(UploadedMedia{0, 0, 0, 0, 0});
  auto r = messenger::sendMedia(*acc, ctx, "t1", photo());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Instagram không nhận tệp này");

  auto sent = messenger::sendMedia(*acc, ctx, "t1", photo("  ảnh đẹp "));
  ASSERT_TRUE(sent) << sent.error().text();
  auto up = ig->uploads.calls().back();
  // The upload addresses the chat by its numeric key, while the media request below uses the
  // string id t1.
  EXPECT_EQ(up.threadKey, 5011);
  EXPECT_EQ(up.fileName, "photo.jpg");
  EXPECT_EQ(up.mime, "image/jpeg");
  EXPECT_EQ(up.data, photo().Data);
  auto media = ig->media.calls();
  // A size of one also shows that the refused upload above led to no media request.
  ASSERT_EQ(media.size(), 1u);
  EXPECT_EQ(media[0].attachmentId, "9001");
  EXPECT_EQ(media[0].threadId, "t1");
  EXPECT_EQ(sent->kind(), "photo");
  EXPECT_EQ(sent->id(), "mid.$" + media[0].offlineThreadingId);
  // The caption went as a text of its own, stored beside the photo.
  ASSERT_EQ(ig->texts.count(), 1u);
  EXPECT_EQ(ig->texts.calls()[0].text, "  ảnh đẹp ");
  EXPECT_NE(ig->texts.calls()[0].offlineThreadingId, media[0].offlineThreadingId);
  Thread t = threadCopy("t1");
  // m1 and m2 plus the two new messages make four. The caption is expected in the second-last
  // place, leaving the photo last.
  ASSERT_GE(t.Msgs.size(), 4u);
  EXPECT_EQ(t.Msgs[t.Msgs.size() - 2].text(), "  ảnh đẹp ");

  // A caption that fails leaves the photo sent.
  ig->texts.push(Error("x", ErrKind::kNetwork));
  // A text send tries twice, so a single error could let the caption through on the second try.
  ig->texts.push(Error("x", ErrKind::kNetwork));
  EXPECT_TRUE(messenger::sendMedia(*acc, ctx, "t1", photo("chú thích")));

  ig->uploads.push(Error("unexpected HTTP status 429", ErrKind::kRateLimited, 429));
  r = messenger::sendMedia(*acc, ctx, "t1", photo());
  EXPECT_EQ(r.error().text(),
            "Tải tệp lên Instagram thất bại: Instagram đang giới hạn, hãy chờ ít phút");
  // The upload now gets its default success, so the failure falls in the second step and its text
  // starts differently from a failed upload's.
  ig->media.push(Error("HTTP status 500", ErrKind::kHttpStatus, 500));
  r = messenger::sendMedia(*acc, ctx, "t1", photo());
  EXPECT_EQ(r.error().text(), "Gửi tệp Instagram thất bại: HTTP status 500");

  MediaIn doc = photo();
  // The flag decides, not the content: the bytes and extension are still those of the photo
  // accepted above.
  doc.IsFile = true;
  EXPECT_EQ(messenger::sendMedia(*acc, ctx, "t1", doc).error().text(),
            "Instagram không nhận tệp, chỉ gửi được ảnh hoặc video");
}

// A zero threadKey counts as missing. The chat is known by name only, the send asks for its
// details, and the answer has no key either, so it gives up before uploading.
TEST_F(IGActionsTest, MediaSendFetchesAMissingThreadKeyOnce) {
  {
    MutexLock l(acc->store().mu);
    acc->store().thread("t2").Name = "Chưa rõ";
  }
  ig->detail.push(test::igDetail([] {
    IGThread t = igThread("t2", 12, kIGActT0);
    t.threadKey = 0;
    return t;
  }()));
  auto r = messenger::sendMedia(*acc, ctx, "t2", photo());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Chưa đọc được mã cuộc trò chuyện Instagram, thử lại sau");
  EXPECT_EQ(ig->uploads.count(), 0u);
  EXPECT_EQ(ig->detail.calls().back().threadId, "t2");
}

TEST_F(IGActionsTest, ReadMarks) {
  // Called directly, markRead has made its requests by the time it returns, so no waiting is
  // needed as in TextSend.
  messenger::markRead(*acc, "t1");
  ASSERT_EQ(ig->reads.count(), 1u);
  auto v = ig->reads.calls()[0];
  EXPECT_EQ(v.threadId, "long-t1");
  EXPECT_EQ(v.messageId, "m1");
  EXPECT_EQ(v.itemId, "");
  auto check = ig->readChecks.calls()[0];
  EXPECT_EQ(check.messageTimestampMs, kIGActT0 - 1000);
  EXPECT_FALSE(check.itemId);

  // A failed mark skips the check.
  ig->reads.push(Error("x", ErrKind::kNetwork));
  messenger::markRead(*acc, "t1");
  // Still the one check from the first mark.
  EXPECT_EQ(ig->readChecks.count(), 1u);

  // Nothing goes out for a chat of only outgoing messages, or without a long id.
  {
    MutexLock l(acc->store().mu);
    // The two chats each lack one thing: t3 has a long id but nothing incoming, and t1 keeps its
    // incoming message but loses its long id.
    Thread& t = acc->store().thread("t3");
    t.IGLong = "long-t3";
    Msg out;
    out.setId("o1");
    out.Out = true;
    acc->store().addMsg(t, out);
    acc->store().findThread("t1")->IGLong.clear();
  }
  messenger::markRead(*acc, "t3");
  messenger::markRead(*acc, "t1");
  // The two are the first mark and the failed one, which was also recorded.
  EXPECT_EQ(ig->reads.count(), 2u);
}

TEST_F(IGActionsTest, UnsendAndDelete) {
  auto r = messenger::unsend(*acc, ctx, "t1", "m2");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(ig->unsends.calls()[0].messageId, "m2");
  EXPECT_EQ(ig->unsends.calls()[0].sendDataThreadId, "long-t1");
  // An unsent message stays in the chat and is only marked.
  EXPECT_EQ(threadCopy("t1").Msgs.back().gone(), "unsent");

  // A chat without its long id is fetched first.
  {
    MutexLock l(acc->store().mu);
    acc->store().findThread("t1")->IGLong.clear();
    // Clears the mark of the first unsend, so that the check after the failed one can tell that
    // nothing was marked.
    acc->store().findThread("t1")->Msgs.back().setGone("");
  }
  ig->detail.push(test::igDetail(igThread("t1", 11, kIGActT0)));
  ig->unsends.push(Error("HTTP status 500", ErrKind::kHttpStatus, 500));
  r = messenger::unsend(*acc, ctx, "t1", "m2");
  EXPECT_EQ(r.error().text(), "Thu hồi thất bại: HTTP status 500");
  EXPECT_EQ(ig->unsends.calls()[1].sendDataThreadId, "long-t1");
  EXPECT_EQ(threadCopy("t1").Msgs.back().gone(), "");

  ig->deletes.push(Error("HTTP status 500", ErrKind::kHttpStatus, 500));
  EXPECT_EQ(messenger::deleteChat(*acc, ctx, "t1").error().text(),
            "Xoá cuộc trò chuyện thất bại: HTTP status 500");
  // The chat is dropped from the store only after the service has accepted the deletion.
  EXPECT_EQ(threadCount(), 1u);
  ASSERT_TRUE(messenger::deleteChat(*acc, ctx, "t1"));
  EXPECT_EQ(ig->deletes.calls()[1].threadId, "t1");
  EXPECT_FALSE(ig->deletes.calls()[1].moveFutureRequestsToSpam);
  EXPECT_EQ(threadCount(), 0u);
}

TEST_F(IGActionsTest, WithoutAClient) {
  // Stopping the account takes its client away. The calls that return a result then fail with one
  // common text, while markRead has nothing to return and simply sends no request.
  acc->Stop();
  EXPECT_EQ(messenger::send(*acc, ctx, "t1", "a").error().text(), "Instagram chưa kết nối");
  EXPECT_EQ(messenger::sendMedia(*acc, ctx, "t1", photo()).error().text(),
            "Instagram chưa kết nối");
  EXPECT_EQ(messenger::unsend(*acc, ctx, "t1", "m2").error().text(), "Instagram chưa kết nối");
  EXPECT_EQ(messenger::deleteChat(*acc, ctx, "t1").error().text(), "Instagram chưa kết nối");
  messenger::markRead(*acc, "t1");
  EXPECT_EQ(threadCopy("t1").Unread, 0);
  EXPECT_EQ(ig->reads.count(), 0u);
}

}  // namespace
}  // namespace mx
