// An account on a fake clock whose Messenger platform is scripted and whose E2EE side is a fake,
// for the tests of the account's secure side.
#pragma once

#include <gtest/gtest.h>

#include <fstream>

#include "account/account.h"
#include "base/fs.h"
#include "store/account_files.h"
#include "store/store.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_account_host.h"
#include "tests/support/fake_e2ee.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scripted_messenger.h"
#include "tests/support/temp_dir.h"

namespace mx::test {

class E2EEFixture : public ::testing::Test {
 protected:
  explicit E2EEFixture(bool instagram = false) : host(tmp.path(), instagram) {
    host.useClock(clock);
    host.useMessenger(platform);
    host.useE2EE(e2ee);
    platform->useE2EE(e2ee);
    writeSession(0);
  }
  ~E2EEFixture() override { acc.reset(); }

  // A logged-in session of user 100001 with that device number, read by a new account object.
  void writeSession(uint16_t deviceNumber) {
    acc.reset();
    Session s;
    s.Cookies = CookieTable{{"c_user", "100001"}, {"xs", "x1"}, {"datr", "d"}};
    s.UID = 100001;
    s.WADeviceID = deviceNumber;
    const auto dir = tmp.path() / "acc" / "n1";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "session.json") << encodeSession(s);
    acc = Account::newAccount(host, "n1");
  }
  // The device number session.json holds.
  uint16_t savedDeviceNumber() {
    std::ifstream in(files::sessionFile(acc->dir));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return decodeSession(text).WADeviceID;
  }
  std::filesystem::path keyStore() const { return files::keyStoreFile(acc->dir); }

  // Starts the account and plays the Messenger connection's connected event.
  void startConnected() {
    const size_t before = platform->clients().size();
    acc->Start();
    ASSERT_TRUE(eventually([&] { return platform->clients().size() > before; }));
    auto cli = platform->clients().back();
    ASSERT_TRUE(eventually([&] { return cli->hasHandler() && cli->connects() > 0; }));
    cli->fire(MetaConnected{});
  }
  // The E2EE client made i-th, once it exists and has its handler.
  std::shared_ptr<FakeWAClient> waitClient(size_t i) {
    if (!eventually([&] {
          auto c = e2ee->client(i);
          return c && c->hasHandler() && acc->waClient() == c;
        })) {
      return nullptr;
    }
    return e2ee->client(i);
  }
  // Starts, connects both sides and returns the E2EE client.
  std::shared_ptr<FakeWAClient> connectedClient() {
    const size_t before = e2ee->clientCount();
    startConnected();
    auto c = waitClient(before);
    if (c) c->fire(WAConnectedEvent{});
    return c;
  }

  TempDir tmp;
  ManualClock clock;
  FakeAccountHost host;
  std::shared_ptr<ScriptedPlatform> platform = std::make_shared<ScriptedPlatform>();
  std::shared_ptr<FakeE2EE> e2ee = std::make_shared<FakeE2EE>();
  std::shared_ptr<Account> acc;
};

}  // namespace mx::test
