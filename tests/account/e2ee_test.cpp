// The account's E2EE device and key store: registration and reuse of the device, the back-off
// of the connection attempts and the 401 rule, the lifecycle events, the recovery of a device
// the service logged out, a damaged key store, and the hand-overs of stop and change of user.
#include <gtest/gtest.h>

#include "tests/account/e2ee_fixture.h"

namespace mx {
namespace {

using namespace std::chrono_literals;
using test::eventually;

Error unauthorized() { return Error("unexpected status code 401", ErrKind::kUnauthorized, 401); }

class E2EETest : public test::E2EEFixture {
 protected:
  int registrations() const { return e2ee->registered(); }
};

TEST_F(E2EETest, ANewDeviceIsRegisteredOnceAndKeptAcrossRunsAndRestarts) {
  auto wa = connectedClient();
  ASSERT_TRUE(wa);
  EXPECT_EQ(registrations(), 1);
  EXPECT_EQ(savedDeviceNumber(), 7);
  EXPECT_TRUE(std::filesystem::exists(keyStore()));
  EXPECT_EQ(e2ee->savedDevices(keyStore()), 1u);

  // Connected: the status says so, in the record and in the event that carries the record.
  ASSERT_TRUE(eventually([&] { return acc->Status()["e2ee"] == true; }));
  auto events = host.eventsSoFar();
  auto withRecord = std::find_if(events.begin(), events.end(),
                                 [](const auto& e) { return e.contains("status"); });
  ASSERT_NE(withRecord, events.end());
  EXPECT_EQ((*withRecord)["type"], "messenger_status");
  EXPECT_EQ((*withRecord)["status"]["e2ee"], true);
  EXPECT_TRUE(acc->e2eeReady()->fired());
  // A second connected event after a reconnection is harmless.
  wa->fire(WADisconnectedEvent{});
  EXPECT_EQ(acc->Status()["e2ee"], false);
  wa->fire(WAConnectedEvent{});
  EXPECT_EQ(acc->Status()["e2ee"], true);

  // Stop disconnects and silences the client.
  acc->Stop();
  EXPECT_EQ(wa->disconnects(), 1);
  EXPECT_FALSE(wa->hasHandler());
  EXPECT_EQ(acc->Status()["e2ee"], false);
  EXPECT_EQ(acc->waClient(), nullptr);

  // The next run uses the same device; so does a restarted service, from e2ee.db.
  ASSERT_TRUE(connectedClient());
  acc->Stop();
  writeSession(7);
  ASSERT_TRUE(connectedClient());
  EXPECT_EQ(registrations(), 1);
  EXPECT_EQ(e2ee->clientCount(), 3u);
}

TEST_F(E2EETest, ADeviceNumberWithoutItsDeviceRegistersANewOne) {
  writeSession(5);  // e2ee.db has no device 5
  ASSERT_TRUE(connectedClient());
  EXPECT_EQ(registrations(), 1);
  EXPECT_EQ(savedDeviceNumber(), 7);
}

TEST_F(E2EETest, AttemptsBackOffAndOnlyTheFirst401ResetsTheDevice) {
  std::vector<SteadyTime> attempts;
  {
    MutexLock l(e2ee->mu);
    for (int i = 0; i < 9; ++i) e2ee->registerAnswers.push_back(unauthorized());
  }
  writeSession(5);
  // Side files of the journal, as a database in use leaves them.
  auto sideFile = [&](const char* suffix) { return files::keyStoreSideFile(acc->dir, suffix); };
  std::ofstream(sideFile("-wal")) << "w";
  std::ofstream(sideFile("-shm")) << "s";
  startConnected();

  ASSERT_TRUE(eventually([&] { return registrations() == 1; }));
  // Before the first pause: the device number is cleared and the key store deleted.
  ASSERT_TRUE(eventually([&] { return savedDeviceNumber() == 0; }));
  EXPECT_FALSE(std::filesystem::exists(keyStore()));
  EXPECT_FALSE(std::filesystem::exists(sideFile("-wal")));
  EXPECT_FALSE(std::filesystem::exists(sideFile("-shm")));
  // The attempt's task has ended once its back-off is armed: the clock may move on.
  ASSERT_TRUE(eventually([&] { return acc->runningTasks() == 0; }));
  attempts.push_back(clock.steadyNow());

  // Each failure waits 4, 8, ... 256 s, and then 256 s. Other timers of the run (catch-up,
  // backfill) fire on the way.
  const int waits[] = {4, 8, 16, 32, 64, 128, 256, 256};
  for (size_t n = 0; n < std::size(waits); ++n) {
    SCOPED_TRACE("after failure " + std::to_string(n + 1));
    if (n == 1) std::ofstream(sideFile("-wal")) << "w";
    while (registrations() < static_cast<int>(n) + 2) {
      auto due = clock.nextTimer();
      ASSERT_TRUE(due);
      clock.advance(
          std::chrono::duration_cast<std::chrono::milliseconds>(*due - clock.steadyNow()));
      ASSERT_TRUE(eventually([&] { return acc->runningTasks() == 0; }));
    }
    attempts.push_back(clock.steadyNow());
    EXPECT_EQ(attempts[n + 1] - attempts[n], std::chrono::seconds(waits[n]));
  }
  // A 401 on a later attempt is retried like any other failure.
  EXPECT_TRUE(std::filesystem::exists(sideFile("-wal")));
  EXPECT_EQ(e2ee->clientCount(), 0u);
}

TEST_F(E2EETest, StopBeforeTheMessengerConnectionIsUpMakesNoAttempt) {
  acc->Start();
  ASSERT_TRUE(eventually([&] { return !platform->clients().empty(); }));
  acc->Stop();
  platform->clients().back()->fire(MetaConnected{});  // a late event of the stopped run
  clock.advance(300s);
  clock.settle();
  EXPECT_EQ(registrations(), 0);
  MutexLock l(e2ee->mu);
  EXPECT_EQ(e2ee->opens, 0);
}

TEST_F(E2EETest, ARunThatEndsDuringTheRegistrationLeavesNoClientBehind) {
  {
    MutexLock l(e2ee->mu);
    e2ee->duringRegistration = [this] { acc->Stop(); };
  }
  startConnected();
  ASSERT_TRUE(eventually([&] { return registrations() == 1; }));
  ASSERT_TRUE(eventually([&] { return acc->runningTasks() == 0; }));
  EXPECT_EQ(acc->waClient(), nullptr);
  EXPECT_EQ(e2ee->clientCount(), 0u) << "no client is prepared for a run that ended";
  EXPECT_EQ(savedDeviceNumber(), 0) << "the number is no stopped run's to keep";
  clock.advance(std::chrono::seconds(600));
  clock.settle();
  EXPECT_EQ(registrations(), 1) << "nothing of the ended run is retried";
}

TEST_F(E2EETest, ALoggedOutDeviceIsReplacedOnceEvenWhenTheEventComesTwice) {
  auto wa = connectedClient();
  ASSERT_TRUE(wa);
  wa->fire(WALoggedOutEvent{});
  wa->fire(WALoggedOutEvent{});
  auto next = waitClient(1);
  ASSERT_TRUE(next);
  EXPECT_EQ(wa->disconnects(), 1);
  EXPECT_FALSE(wa->hasHandler());
  EXPECT_EQ(registrations(), 2);
  EXPECT_EQ(savedDeviceNumber(), 8);
  EXPECT_EQ(e2ee->clientCount(), 2u);
  EXPECT_EQ(e2ee->savedDevices(keyStore()), 1u) << "the old device went with its store";
  MutexLock l(e2ee->mu);
  EXPECT_EQ(e2ee->openNow, 1);
}

TEST_F(E2EETest, ADamagedKeyStoreIsMovedAsideAndANewDeviceRegistered) {
  writeSession(5);
  std::ofstream(keyStore()) << "not a database";
  {
    MutexLock l(e2ee->mu);
    e2ee->upgradeErrors.push_back(Error("file is not a database", ErrKind::kCorrupt));
  }
  ASSERT_TRUE(connectedClient());
  EXPECT_EQ(registrations(), 1);
  EXPECT_EQ(savedDeviceNumber(), 7);
  bool movedAside = false;
  for (const auto& e : std::filesystem::directory_iterator(acc->dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("e2ee.db.damaged-", 0) != 0) continue;
    std::ifstream in(e.path());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    movedAside = text == "not a database";
  }
  EXPECT_TRUE(movedAside);
  EXPECT_TRUE((host.log.count({"Kho khoá E2EE hỏng"}) > 0));
}

TEST_F(E2EETest, AFailedOpenIsRetriedWithItsPrefix) {
  {
    MutexLock l(e2ee->mu);
    e2ee->openErrors.push_back(Error("disk I/O error"));
  }
  startConnected();
  ASSERT_TRUE(eventually([&] { return (host.log.count({"mở kho khoá: disk I/O error"}) > 0); }));
  // The retry's timer is set just after the failure is logged: time moves on until it fires,
  // however late the timer came.
  EXPECT_TRUE(eventually([&] {
    clock.advance(1s);
    auto c = e2ee->client(0);
    return c && c->hasHandler() && acc->waClient() == c;
  }));
}

TEST_F(E2EETest, LoginAsAnotherUserDeletesTheKeyStore) {
  ASSERT_TRUE(connectedClient());
  platform->pushInbox(test::ScriptedPlatform::page(200002));
  ASSERT_TRUE(
      acc->Login(Context::background(), {{"c_user", "200002"}, {"xs", "x2"}, {"datr", "d"}}));
  EXPECT_FALSE(std::filesystem::exists(keyStore()) && e2ee->savedDevices(keyStore()) > 0);
  EXPECT_EQ(acc->session().WADeviceID, 0);
}

}  // namespace
}  // namespace mx
