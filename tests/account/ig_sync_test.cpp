// An Instagram account's chats: the thread list paged after the first connection within its
// limits, the catch-up's announcements, older pages, details fetched on demand, and every kind
// of live update.
#include "tests/account/ig_fixture.h"

namespace mx {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::IGAccountTest;
using test::igDetail;
using test::igText;
using test::igThread;

// Checks how an Instagram account fills its store after login: paging the thread list, catching up
// on missed messages, loading older pages and applying live updates. Scripted thread, detail and
// message answers stand behind each request, and counting the requests shows when the account asks
// and when it holds back. Delays run on the manual clock, so tests alternate between letting tasks
// settle and advancing time. The checks then compare the store with the events sent to the host,
// since some changes are stored without being announced.
constexpr int64_t kIGSyncT0 = 1'700'000'000'000;  // the manual clock's start, in ms

class IGSyncTest : public IGAccountTest {
 protected:
  // A thread-list page of n chats named from `from` on.
  static IGThreadList listPage(int from, int n, bool more = true) {
    IGThreadPage p;
    // listPage(10, 2) gives chats p10 and p11 with users 110 and 111, and the cursor cur12.
    for (int i = 0; i < n; ++i) {
      p.threads.push_back(igThread("p" + std::to_string(from + i), 100 + from + i, kIGSyncT0));
    }
    p.endCursor = "cur" + std::to_string(from + n);
    p.hasNext = more;
    return IGThreadList{std::move(p), {}};
  }
  static IGThreadPage mailboxWithMore() {
    return IGThreadPage{{igThread("t1", 11, kIGSyncT0)}, "cur0", true};
  }
  // Connected, with the catch-up and backfill it starts run out.
  void connectAndSettle(test::FakeIGClient& c) {
    c.fire(IGConnected{});
    ASSERT_TRUE(stateIs("connected"));
  }
};

TEST_F(IGSyncTest, ThreadListWaitsForTheConnectionThenPagesWithinItsLimits) {
  // Page k starts at 10 times k, so pages of two chats never overlap and each one adds two new
  // chats to the store.
  auto n = std::make_shared<std::atomic<int>>(0);
  ig->threads.setFallback(
      [n](const IGThreadListVars&) { return Result<IGThreadList>(listPage(++*n * 10, 2)); });
  auto c = loggedIn(mailboxWithMore());
  ASSERT_TRUE(noTaskRuns());
  clock.advance(10s);
  EXPECT_EQ(ig->threads.count(), 0u) << "paged before the connection";
  c->fire(IGConnected{});
  // Tasks settle before each step, so the next delay has begun before the clock passes it. Twenty
  // rounds are more than the 15 pages expected, so the count shows the account's limit and not the
  // end of the loop.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(noTaskRuns());
    clock.advance(1500ms);
  }
  EXPECT_EQ(ig->threads.count(), 15u);
  auto calls = ig->threads.calls();
  EXPECT_EQ(calls[0].cursor, "cur0");
  // The first page was listPage(10, 2), whose end cursor is cur12; the second request must
  // continue from there.
  EXPECT_EQ(calls[1].cursor, "cur12");
  EXPECT_EQ(calls[0].count, 5);
  EXPECT_EQ(calls[0].folder, "INBOX");
  EXPECT_EQ(calls[0].viewerMessagingId, test::FakeIG::kOwnId);
  // One chat from the mailbox plus 15 pages of two chats each.
  EXPECT_EQ(threadCount(), 31u);
}

TEST_F(IGSyncTest, ThreadListStopsAtEnoughThreadsOrNoConnection) {
  ig->threads.setFallback(
      [](const IGThreadListVars&) { return Result<IGThreadList>(listPage(0, 5)); });
  auto c = loggedIn(mailboxWithMore());
  {
    MutexLock l(acc->store().mu);
    for (int i = 0; i < 119; ++i) acc->store().thread("x" + std::to_string(i));  // 120 in all
  }
  c->fire(IGConnected{});
  ASSERT_TRUE(noTaskRuns());
  clock.advance(10s);
  // The mailbox said there was more, so only the number of stored chats keeps the account from
  // asking.
  EXPECT_EQ(ig->threads.count(), 0u);

  acc->Stop();
  {
    MutexLock l(acc->store().mu);
    // Takes away the first reason not to page, so the second half tests the late connection alone.
    acc->store().Threads.clear();
  }
  ig->inbox.push(test::FakeIG::inboxOf("17841400000000001", "A", mailboxWithMore()));
  acc->Start();
  connected(1);
  ASSERT_TRUE(noTaskRuns());
  // The connect step is done, but the connected event comes 61 seconds later, just past the
  // minute.
  clock.advance(61s);
  ig->client(1)->fire(IGConnected{});
  ASSERT_TRUE(noTaskRuns());
  clock.advance(10s);
  EXPECT_EQ(ig->threads.count(), 0u) << "paged after a connection later than a minute";
}

TEST_F(IGSyncTest, CatchUpAnnouncesWhatIsNewInChatsThatHadMessages) {
  auto c = loggedIn(
      IGThreadPage{{igThread("t1", 11, kIGSyncT0, {igText("a1", "t1", 11, kIGSyncT0 - 5000, "cũ")}),
                    igThread("t2", 12, kIGSyncT0)},
                   "",
                   false});
  // The mailbox gives no messages to the store; one known message in t1.
  {
    MutexLock l(acc->store().mu);
    Msg m;
    m.setId("a1");
    // The store keeps seconds while Instagram gives milliseconds: 1699999995000 becomes
    // 1699999995.
    m.Date = (kIGSyncT0 - 5000) / 1000;
    acc->store().addMsg(acc->store().thread("t1"), m);
  }
  // Answers for either chat with the same three messages, newest first. For t1 the message a1 is
  // already known, so n1 and n2 are the new ones; for t2 all three are.
  ig->detail.setFallback([](const IGThreadDetailVars& v) -> Result<IGThreadDetail> {
    return igDetail(
        igThread(v.threadId, 11, kIGSyncT0 + 2000,
                 {igText("n2", v.threadId, 11, kIGSyncT0 + 2000, "mới 2"),
                  igText("n1", v.threadId, test::FakeIG::kOwnId, kIGSyncT0 + 1000, "của tôi"),
                  igText("a1", v.threadId, 11, kIGSyncT0 - 5000, "cũ")},
                 "older", true));
  });
  c->fire(IGConnected{});
  c->fire(IGConnected{});  // a second connection soon after doesn't start a second catch-up
  ASSERT_TRUE(noTaskRuns());
  clock.advance(4s);
  // With the 4 seconds before it, this moves the clock 7.5 seconds in steps, so each chat's
  // request can follow the previous one.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(noTaskRuns());
    clock.advance(700ms);
  }
  // One request for each chat; a second catch-up would have doubled it.
  EXPECT_EQ(ig->detail.count(), 2u);
  auto announced = eventsOfType("message");
  ASSERT_EQ(announced.size(), 2u);  // t1's two new ones, oldest first; t2 filled silently
  EXPECT_EQ(announced[0]["id"], "n1");
  EXPECT_EQ(announced[1]["id"], "n2");
  // n1 was sent by the account itself, so only n2 counts as unread.
  EXPECT_EQ(threadCopy("t1").Unread, 1);
  EXPECT_EQ(threadCopy("t2").Msgs.size(), 3u);
  EXPECT_EQ(threadCopy("t2").Unread, 0);
  EXPECT_EQ(threadCopy("t2").IGCursor, "older");
  clock.advance(60s);
  EXPECT_EQ(ig->detail.count(), 2u);
}

TEST_F(IGSyncTest, OlderPagesUntilThereAreNoMore) {
  auto c = loggedIn(IGThreadPage{{igThread("t1", 11, kIGSyncT0)}, "", false});
  // The details bring the two newest messages and the cursor c2, which the next call must send as
  // its after value.
  ig->detail.push(igDetail(igThread(
      "t1", 11, kIGSyncT0,
      {igText("m3", "t1", 11, kIGSyncT0, "3"), igText("m2", "t1", 11, kIGSyncT0 - 1000, "2")}, "c2",
      true)));
  ig->messages.push(IGMessageList{
      IGMessagePage{{igText("m1", "t1", 11, kIGSyncT0 - 2000, "1")}, "c1", false}, {}});
  auto ctx = Context::background();
  EXPECT_TRUE(acc->fetchOlder(ctx, "t1"));  // no cursor: the chat's details
  EXPECT_EQ(threadCopy("t1").Msgs.size(), 2u);
  EXPECT_TRUE(acc->fetchOlder(ctx, "t1"));
  auto calls = ig->messages.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].after, "c2");
  EXPECT_EQ(calls[0].threadId, "t1");
  EXPECT_EQ(calls[0].first, 20);
  Thread t = threadCopy("t1");
  // Stored messages run oldest first, so the older page goes in front of m2 and m3.
  EXPECT_EQ(t.Msgs.front().id(), "m1");
  // The page said hasNext false, so the call below answers false without another request.
  EXPECT_TRUE(t.NoMore);
  EXPECT_FALSE(acc->fetchOlder(ctx, "t1"));
  EXPECT_EQ(ig->messages.count(), 1u);
  EXPECT_FALSE(acc->fetchOlder(ctx, "unknown"));
}

TEST_F(IGSyncTest, ChatDetailsFetchedOnceAndFailuresRemembered) {
  auto c = loggedIn(IGThreadPage{{igThread("known", 11, kIGSyncT0)}, "", false});
  auto ctx = Context::background();
  EXPECT_TRUE(acc->igEnsureThread(ctx, *c, "known"));
  // A chat already in the store needs no request.
  EXPECT_EQ(ig->detail.count(), 0u);
  EXPECT_FALSE(acc->igEnsureThread(ctx, *c, ""));

  ig->detail.push(Error("timeout", ErrKind::kDeadline));
  EXPECT_FALSE(acc->igEnsureThread(ctx, *c, "new"));
  EXPECT_FALSE(acc->igEnsureThread(ctx, *c, "new"));
  // This count also covers the empty id above, which was refused without a request.
  EXPECT_EQ(ig->detail.count(), 1u) << "asked again within a minute of a failure";
  clock.advance(61s);
  ig->detail.push(igDetail(igThread("new", 13, kIGSyncT0)));
  EXPECT_TRUE(acc->igEnsureThread(ctx, *c, "new"));
  EXPECT_EQ(ig->detail.calls().back().initialMessageCount, 20);
  EXPECT_EQ(threadCopy("new").IGLong, "long-new");
}

TEST_F(IGSyncTest, LiveUpdates) {
  auto c = loggedIn(IGThreadPage{{igThread("t1", 11, kIGSyncT0)}, "", false});
  // fire hands back the handler's answer, so the update has been handled by the time the next line
  // looks at the store.
  auto fire = [&](std::string tid, auto change) {
    ASSERT_TRUE(c->fire(IGLiveUpdate{IGUpdate{std::move(tid), std::move(change)}})->ok());
  };
  fire("t1", IGNewMessage{igText("m1", "t1", 11, kIGSyncT0 + 1000, "chào")});
  EXPECT_EQ(threadCopy("t1").Unread, 1);
  ASSERT_EQ(eventsOfType("message").size(), 1u);
  EXPECT_EQ(eventsOfType("message")[0]["sender"], "Bạn 11");

  // The update names no thread, so the message's own thread id decides. A message from the account
  // itself also marks the chat read up to its time.
  fire("", IGNewMessage{igText("m2", "t1", test::FakeIG::kOwnId, kIGSyncT0 + 2000, "ừ")});
  EXPECT_EQ(threadCopy("t1").Unread, 0);
  EXPECT_EQ(threadCopy("t1").ReadTS, kIGSyncT0 + 2000);
  fire("", IGNewMessage{igText("m3", "", 11, kIGSyncT0, "lạc")});  // no thread id at all
  fire("t1", IGNewMessage{std::nullopt});
  // Only m1 and m2 were announced; the message without any thread id and the empty update left no
  // event and no chat.
  EXPECT_EQ(eventsOfType("message").size(), 2u);
  EXPECT_EQ(threadCount(), 1u);

  fire("t1", IGReactionAdded{"m1", IGReaction{11, "❤️"}});
  fire("t1", IGReactionRemoved{"m1", 11});
  // A reaction on an unknown message is accepted but sends no event, which leaves two events for
  // three updates.
  fire("t1", IGReactionRemoved{"nope", 11});
  auto reacts = eventsOfType("msg_react");
  ASSERT_EQ(reacts.size(), 2u);
  EXPECT_EQ(reacts[0]["reacts"], nlohmann::json::parse(R"([{"e":"❤️","n":1}])"));
  EXPECT_EQ(reacts[1]["reacts"], nlohmann::json::array());
  // Events carry the chat id with an ig: prefix, while the store's key is the bare thread id.
  EXPECT_EQ(reacts[0]["chat_id"], "ig:t1");

  fire("t1", IGEdited{"m1", "chào bạn"});
  fire("t1", IGUnsent{"m2"});
  fire("t1", IGMarkedRead{kIGSyncT0 + 5000});
  // Marking an unknown chat read must not create it; the thread count below stays 1.
  fire("zz", IGMarkedRead{kIGSyncT0 + 5000});
  fire("t1", IGIgnoredUpdate{"pin"});
  Thread t = threadCopy("t1");
  EXPECT_EQ(t.Msgs[0].text(), "chào bạn");
  EXPECT_EQ(t.Msgs[1].gone(), "unsent");
  EXPECT_EQ(t.ReadTS, kIGSyncT0 + 5000);
  EXPECT_EQ(eventsOfType("msg_unsent").size(), 1u);
  EXPECT_EQ(threadCount(), 1u);

  // A rename fetches the chat again for its new name.
  ig->detail.push(igDetail([] {
    IGThread r = igThread("t1", 11, kIGSyncT0);
    r.title = "Tên mới";
    return r;
  }()));
  fire("t1", IGNameChanged{});
  // The update carries no name, so the new one appears only once the details have arrived.
  ASSERT_TRUE(eventually([&] { return threadCopy("t1").Name == "Tên mới"; }));
}

TEST_F(IGSyncTest, ANewChatIsFetchedFirstAndItsMessageNotAnnouncedTwice) {
  auto c = loggedIn();
  IGMessage m = igText("m1", "t9", 19, kIGSyncT0, "chào");
  // The details already contain m1, so applying the live message afterwards must neither store nor
  // announce it again.
  ig->detail.push(igDetail(igThread("t9", 19, kIGSyncT0, {m})));
  c->fire(IGLiveUpdate{IGUpdate{"t9", IGNewMessage{m}}});
  EXPECT_EQ(threadCopy("t9").Msgs.size(), 1u);
  EXPECT_TRUE(eventsOfType("message").empty());

  // Details that can't be fetched: a bare chat holds the message.
  ig->detail.push(Error("500", ErrKind::kHttpStatus, 500));
  c->fire(IGLiveUpdate{IGUpdate{"t8", IGNewMessage{igText("m2", "t8", 18, kIGSyncT0, "x")}}});
  Thread bare = threadCopy("t8");
  EXPECT_EQ(bare.Msgs.size(), 1u);
  // An empty long id marks a chat whose details were not loaded; its message is still announced.
  EXPECT_TRUE(bare.IGLong.empty());
  EXPECT_EQ(eventsOfType("message").size(), 1u);
}

}  // namespace
}  // namespace mx
