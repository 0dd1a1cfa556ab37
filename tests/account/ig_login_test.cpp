// Instagram login: each failure's message and that it changes nothing; what a login sets; the
// store emptied only for another user; the first connect using the login's client.
#include <fstream>

#include "tests/account/ig_fixture.h"

namespace mx {
namespace {

using test::IGAccountTest;
using test::igCookies;

// Calls Login with a scripted inbox answer and checks the session, the store and the clients
// afterwards. The answer has to be queued first, because Login loads the inbox itself to learn
// whose cookies it was given. A login that succeeds starts a run on the same client, so tests wait
// for that client with connected() or stop the account before going on.
class IGLoginTest : public IGAccountTest {};

TEST_F(IGLoginTest, FailuresAnswerTheirMessageAndChangeNothing) {
  struct Case {
    const char* name;
    Result<IGInbox> inbox;
    // The messaging id the fake client reports; 0 makes the last row fail although its inbox
    // loads.
    int64_t ownId;
    std::string want;
  };
  // Statuses 400 and 401 share a message, while a network error keeps its own text behind the
  // prefix.
  const std::vector<Case> cases = {
      {"rejected cookies", Error("unexpected HTTP status 401", ErrKind::kHttpStatus, 401),
       test::FakeIG::kOwnId,
       "Cookie không đúng hoặc đã hết hạn. Hãy lấy cookie mới khi đang đăng nhập instagram.com"},
      {"bad request", Error("unexpected HTTP status 400", ErrKind::kHttpStatus, 400),
       test::FakeIG::kOwnId,
       "Cookie không đúng hoặc đã hết hạn. Hãy lấy cookie mới khi đang đăng nhập instagram.com"},
      {"rate limited", Error("unexpected HTTP status 429", ErrKind::kRateLimited, 429),
       test::FakeIG::kOwnId, "Instagram đang giới hạn, hãy thử lại sau ít phút"},
      {"logged out", Error("not logged in", ErrKind::kNotLoggedIn), test::FakeIG::kOwnId,
       "Cookie không đúng hoặc đã hết hạn. Hãy đăng nhập lại instagram.com rồi lấy cookie mới"},
      {"checkpoint", Error("challenge", ErrKind::kCheckpoint, 0, "https://i/challenge"),
       test::FakeIG::kOwnId,
       "Instagram yêu cầu xác minh tài khoản. Mở instagram.com để xác minh rồi đăng nhập lại"},
      {"network", Error("dial tcp: connection refused", ErrKind::kNetwork), test::FakeIG::kOwnId,
       "Không kết nối được Instagram: dial tcp: connection refused"},
      {"no messaging id", test::FakeIG::inboxOf(), 0,
       "Không đọc được tài khoản Instagram, hãy lấy lại cookie"},
  };
  {
    // This chat shows whether a failed login emptied the store. The block gives the lock back
    // before the logins below, which may need it.
    MutexLock l(acc->store().mu);
    acc->store().thread("old").Name = "Chat cũ";
  }
  // One account goes through all the rows, so whatever a failure leaves behind also shows in the
  // rows after it.
  for (const auto& c : cases) {
    ig->inbox.push(c.inbox);
    ig->setOwnId(c.ownId);
    auto r = acc->Login(Context::background(), igCookies());
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
    EXPECT_FALSE(acc->HasSession()) << c.name;
    EXPECT_EQ(acc->uid(), 0) << c.name;
    EXPECT_TRUE(acc->stopped()) << c.name;
    EXPECT_EQ(threadCount(), 1u) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(acc->dir / "session.json"));
}

// The inbox load runs under the login's limit, 90 s from its start, which ends with the login
// whether it succeeds or fails; the caller's context goes on.
TEST_F(IGLoginTest, TheLoginsLimitEndsWithIt) {
  for (bool ok : {true, false}) {
    ig->inbox.push(ok ? Result<IGInbox>(test::FakeIG::inboxOf())
                      : Result<IGInbox>(Error("refused", ErrKind::kNetwork)));
    // The index of the client this login is about to make, as earlier rounds leave theirs in the
    // list.
    size_t before = ig->clients().size();
    auto request = Context::background(clock);
    const SteadyTime start = clock.steadyNow();
    EXPECT_EQ(acc->Login(request, igCookies()).ok(), ok);
    ASSERT_GT(ig->clients().size(), before);
    auto load = ig->client(before)->inboxContext();
    ASSERT_TRUE(load) << ok;
    // Exact equality holds because the fake clock stands still during the login. For the same
    // reason the cancellation below can't come from the deadline having passed.
    EXPECT_EQ(load->deadline(), start + std::chrono::seconds(90)) << ok;
    EXPECT_TRUE(is(load->err(), ErrKind::kCancelled)) << ok;
    EXPECT_FALSE(request->done()) << ok;
    acc->Stop();
  }
}

TEST_F(IGLoginTest, AnotherAccountsUserIsRefused) {
  auto other = Account::newAccount(host, "ig2");
  // The host's list is where the login below finds the other holder of user 555.
  host.addAccount(other);
  ig->inbox.push(test::FakeIG::inboxOf("555"));
  ASSERT_TRUE(other->Login(Context::background(), igCookies("555")));
  auto c = connected(0);

  ig->inbox.push(test::FakeIG::inboxOf("555"));
  // The cookie names another user: only the inbox load tells who it is.
  auto r = acc->Login(Context::background(), igCookies("1"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "Nick Instagram này đã được thêm vào Tolvane rồi");
  EXPECT_FALSE(acc->HasSession());
  other->Stop();
}

TEST_F(IGLoginTest, SessionFromTheViewer) {
  // A viewer with no id, a blank name and no HD picture: each field of the session has to fall
  // back to another source.
  IGInbox in = test::FakeIG::inboxOf("", "   ");
  in.viewer.hdPictureUrl.clear();
  ig->inbox.push(in);
  ASSERT_TRUE(acc->Login(Context::background(), igCookies("4242")));
  Session s = acc->session();
  EXPECT_EQ(s.UID, 4242);  // the cookie, as the viewer has no id
  EXPECT_EQ(s.Name, "nguoidung");
  EXPECT_EQ(s.Avatar, in.viewer.pictureUrl);
  EXPECT_EQ(s.Platform, "");
  EXPECT_EQ(*s.Cookies, igCookies("4242"));
  auto c = connected(0);
  // The messaging id is the one the client reports, not the 4242 of the cookie.
  EXPECT_EQ(acc->igMe(), test::FakeIG::kOwnId);
  EXPECT_FALSE(ig->options().front().typingNotifications);
}

TEST_F(IGLoginTest, FirstConnectUsesTheLoginsClientAndMailbox) {
  IGThreadPage mailbox;
  mailbox.threads = {test::igThread("t1", 11, 1'700'000'000'000), std::nullopt,
                     IGThread{}};  // null and id-less records are dropped
  // The mailbox handed over by the login fills the store, so one client and one inbox load are
  // enough for login and first run together.
  auto c = loggedIn(mailbox);
  EXPECT_EQ(ig->clients().size(), 1u);
  EXPECT_EQ(ig->inbox.count(), 1u);
  EXPECT_TRUE(c->hasHandler());
  EXPECT_EQ(threadCopy("t1").Name, "Bạn 11");
  EXPECT_EQ(threadCount(), 1u);

  // A later run loads the inbox again with a new client.
  acc->Stop();
  EXPECT_EQ(c->disconnects(), 1);
  acc->Start();
  auto second = connected(1);
  EXPECT_EQ(ig->inbox.count(), 2u);
  // The stopped client's events are refused, a disconnect too: it stops reconnecting.
  for (const IGEvent& ev : {IGEvent{IGConnected{}}, IGEvent{IGDisconnected{Error("x")}}}) {
    auto answer = c->fire(ev);
    ASSERT_TRUE(answer);
    ASSERT_FALSE(answer->ok());
    EXPECT_EQ(answer->error().text(), "event handler disabled");
  }
  // The new client has fired no connected event yet, so any other state would have come from the
  // old one.
  EXPECT_EQ(acc->state(), "connecting");
}

TEST_F(IGLoginTest, AnotherUserEmptiesTheStoreTheSameUserKeepsIt) {
  loggedIn(IGThreadPage{{test::igThread("t1", 11, 1'700'000'000'000)}, "", false});
  {
    // A contact is planted besides the chat, to show that a change of user empties more than the
    // threads.
    MutexLock l(acc->store().mu);
    acc->store().Contacts["c9"].Name = "Liên";
  }
  loggedIn();  // the same user
  EXPECT_EQ(threadCount(), 1u);

  ig->inbox.push(test::FakeIG::inboxOf("999"));
  ASSERT_TRUE(acc->Login(Context::background(), igCookies("999")));
  EXPECT_EQ(threadCount(), 0u);
  MutexLock l(acc->store().mu);
  EXPECT_TRUE(acc->store().Contacts.empty());
}

TEST_F(IGLoginTest, NoKeyStoreInInstagramMode) {
  loggedIn();
  connected(0)->fire(IGConnected{});
  ASSERT_TRUE(stateIs("connected"));
  acc->Stop();
  // Checked after a run that connected and stopped, so a key store left by either step would be
  // found.
  EXPECT_FALSE(std::filesystem::exists(acc->dir / "e2ee.db"));
  EXPECT_EQ(acc->Status()["e2ee"], false);
}

}  // namespace
}  // namespace mx
