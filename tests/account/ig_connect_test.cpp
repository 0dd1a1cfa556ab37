// The events of an Instagram account's client: states from connections, drops, refused sessions
// and checkpoints; the restart a resnapshot asks for; a live update's fault contained; events of
// a replaced client refused; the cookies a connect renews.
#include "tests/account/ig_fixture.h"

namespace mx {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::IGAccountTest;

// Fires events into the handler the account set on its client and reads back two things: the
// handler's answer, where an error tells the client to stop reconnecting, and the account's
// state() and Status(). Timed steps run on the fake clock. Tasks must have come to rest before the
// clock moves, since a wait counts from the moment it is armed.
class IGConnectTest : public IGAccountTest {};

TEST_F(IGConnectTest, StatesFromTheClientsEvents) {
  auto c = loggedIn();
  ASSERT_TRUE(c->fire(IGConnected{})->ok());
  ASSERT_TRUE(stateIs("connected"));

  // A network drop is answered ok, so the client goes on reconnecting by itself, and the state
  // falls back to "connecting" rather than "expired".
  ASSERT_TRUE(c->fire(IGDisconnected{Error("read: reset", ErrKind::kNetwork)})->ok());
  EXPECT_EQ(acc->state(), "connecting");
  EXPECT_EQ(acc->Status()["error"], "Mất kết nối, đang nối lại");

  // A checkpoint from any request sets its state; a class "error" changes nothing.
  c->fire(IGAuthError{Error("x", ErrKind::kNetwork)});
  EXPECT_EQ(acc->state(), "connecting");
  // The link given as the error's last argument comes back as open_url.
  c->fire(IGAuthError{Error("checkpoint", ErrKind::kCheckpoint, 0, "https://i/cp")});
  EXPECT_EQ(acc->state(), "checkpoint");
  EXPECT_EQ(acc->Status()["open_url"], "https://i/cp");

  struct Case {
    const char* name;
    Error err;
  };
  // Two rows share kUnauthorized, one with a code and one without: the code makes no difference to
  // the outcome.
  const std::vector<Case> refused = {
      {"unauthorized", Error("gateway: unauthorized", ErrKind::kUnauthorized)},
      {"close code 4003", Error("websocket: close 4003", ErrKind::kUnauthorized, 4003)},
      {"no messaging id", Error("session lacks the messaging id", ErrKind::kNoMessagingId)},
  };
  for (const auto& r : refused) {
    // Connects again first, so that "expired" below comes from this row's drop and isn't left over
    // from the row before.
    c->fire(IGConnected{});
    auto answer = c->fire(IGDisconnected{r.err});
    ASSERT_TRUE(answer) << r.name;
    EXPECT_FALSE(answer->ok()) << r.name << ": the client must stop reconnecting";
    EXPECT_EQ(acc->state(), "expired") << r.name;
    EXPECT_EQ(acc->Status()["error"], "Phiên Instagram đã hết hạn, hãy đăng nhập lại") << r.name;
  }

  // A stream that ended on what only the user can mend keeps that state and stops the client
  // reconnecting, instead of going back to "connecting" for the same refusal.
  struct Mend {
    const char* name;
    Error err;
    const char* state;
    const char* url;
  };
  // "suspended" follows "checkpoint" with the same state but no link, so it also fails if the
  // earlier link is left standing.
  const std::vector<Mend> mend = {
      {"logged out", Error("logged out: login required", ErrKind::kNotLoggedIn), "expired", ""},
      {"checkpoint", Error("checkpoint", ErrKind::kCheckpoint, 0, "https://i/cp2"), "checkpoint",
       "https://i/cp2"},
      {"suspended", Error("suspended", ErrKind::kSuspended), "checkpoint", ""},
  };
  for (const auto& m : mend) {
    c->fire(IGConnected{});
    auto answer = c->fire(IGDisconnected{m.err});
    ASSERT_TRUE(answer) << m.name;
    EXPECT_FALSE(answer->ok()) << m.name << ": the client must stop reconnecting";
    EXPECT_EQ(acc->state(), m.state) << m.name;
    EXPECT_EQ(acc->Status().value("open_url", ""), m.url) << m.name;
  }
}

// The restart comes 3 s after the stop: at 2999 ms there is still one client, at 3000 ms the
// second appears. The inbox count of 2 is the login's load plus the restart's.
TEST_F(IGConnectTest, ResnapshotRestartsOnceWithAFreshClient) {
  auto c = loggedIn();
  c->fire(IGConnected{});
  c->fire(IGResnapshot{});
  c->fire(IGResnapshot{});  // a second request doesn't stack
  ASSERT_TRUE(eventually([&] { return acc->stopped(); }));
  ASSERT_TRUE(noTaskRuns());
  clock.advance(2999ms);
  ASSERT_TRUE(noTaskRuns());
  EXPECT_EQ(ig->clients().size(), 1u);
  clock.advance(1ms);
  auto fresh = connected(1);
  EXPECT_EQ(ig->inbox.count(), 2u);
  // Had the second request stacked, its restart would fall within these 10 s and make a third
  // client.
  clock.advance(10s);
  EXPECT_TRUE(noTaskRuns());
  EXPECT_EQ(ig->clients().size(), 2u);
  EXPECT_FALSE(c->fire(IGConnected{})->ok()) << "the old client's events are refused";
}

TEST_F(IGConnectTest, APauseDuringTheResnapshotWaitWins) {
  auto c = loggedIn();
  c->fire(IGResnapshot{});
  ASSERT_TRUE(eventually([&] { return acc->stopped(); }));
  ASSERT_TRUE(noTaskRuns());
  acc->Pause();
  // 5 s is past the 3 s restart wait, so a wait that outlived the pause would have started the
  // account by now.
  clock.advance(5s);
  EXPECT_TRUE(noTaskRuns());
  EXPECT_TRUE(acc->stopped());
  EXPECT_EQ(acc->state(), "paused");
}

TEST_F(IGConnectTest, AFaultInOneUpdateIsContained) {
  auto c = loggedIn();
  ig->detail.setFallback([](const IGThreadDetailVars& v) -> Result<IGThreadDetail> {
    if (v.threadId == "bad") throw std::runtime_error("boom");
    return test::igDetail(test::igThread(v.threadId, 12, 1'700'000'000'000));
  });
  IGUpdate bad{"bad", IGNewMessage{test::igText("m1", "bad", 12, 1'700'000'000'000, "a")}};
  ASSERT_TRUE(c->fire(IGLiveUpdate{bad})->ok());
  // The log line proves the throw was reached; without it the ok answer could also mean the update
  // was ignored.
  EXPECT_NE(host.log.text().find("Lỗi xử lý sự kiện Instagram"), std::string::npos);
  IGUpdate good{"ok", IGNewMessage{test::igText("m2", "ok", 12, 1'700'000'000'000, "b")}};
  ASSERT_TRUE(c->fire(IGLiveUpdate{good})->ok());
  EXPECT_EQ(threadCopy("ok").Msgs.size(), 1u);
}

TEST_F(IGConnectTest, ConnectRenewsCookiesWhenWhole) {
  ig->setCookies(std::map<std::string, std::string>{
      {"sessionid", "s2"}, {"ds_user_id", "17841400000000001"}, {"rur", "x"}});
  loggedIn();
  EXPECT_EQ(acc->session().Cookies->at("sessionid"), "s2");

  acc->Stop();
  // An incomplete set is dropped as a whole: "s3" is not merged in, and "s2" stays.
  ig->setCookies(std::map<std::string, std::string>{{"sessionid", "s3"}});  // no ds_user_id
  acc->Start();
  connected(1);
  EXPECT_EQ(acc->session().Cookies->at("sessionid"), "s2");
}

TEST_F(IGConnectTest, AFailedConnectIsRetriedWithBackOff) {
  loggedIn();
  acc->Stop();
  // Queued between Stop and Start, so the new run's load takes the error.
  ig->inbox.push(Error("dial tcp: refused", ErrKind::kNetwork));
  acc->Start();
  ASSERT_TRUE(stateIs("error"));
  EXPECT_EQ(acc->Status()["error"], "Lỗi kết nối Instagram, đang thử lại");
  // The back-off timer must be armed before the clock moves, or the 2 s would pass unnoticed.
  // Client 0 was the login's, client 1 failed, and client 2 is the retry.
  ASSERT_TRUE(clock.awaitWaiters(1));
  clock.advance(2s);
  connected(2);
}

}  // namespace
}  // namespace mx
