// Nothing that reached the account is lost, whatever happened to the service meanwhile: more
// messages than one page holds while it was paused or stopped, and messages while its live
// stream was reconnecting, all come out as events, once each and in order, and stay in the
// chat.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/demo_world.h"
#include "tests/support/harness.h"

namespace mx::test {
namespace {

using nlohmann::json;

constexpr int64_t kFriend = 100002;

class NoLossE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sandbox.ok());
    ASSERT_TRUE(bridge.ok());
    ASSERT_TRUE(loginDemo(bridge));
  }

  // Delivers n messages from the friend and returns their ids, oldest first.
  std::vector<std::string> deliver(int n, const std::string& tag) {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
      auto r = sandbox
                   .control("POST", "/control/messages",
                            json{{"thread", kFriend},
                                 {"from", kFriend},
                                 {"text", tag + " " + std::to_string(i)}})
                   .json();
      ids.push_back(r.value("id", ""));
    }
    return ids;
  }

  // The ids of the "message" events of the friend's chat, in the order posted.
  std::vector<std::string> announced() const {
    std::vector<std::string> out;
    for (const auto& ev : eventsOfType(sink, "message")) {
      if (ev.value("chat_id", "") == "fb:" + std::to_string(kFriend)) out.push_back(ev["id"]);
    }
    return out;
  }

  // Waits until every id was announced; true when each was, once, in the given order.
  ::testing::AssertionResult announcedOnceInOrder(const std::vector<std::string>& ids) const {
    const std::set<std::string> want(ids.begin(), ids.end());
    std::vector<std::string> got;
    eventually([&] {
      got.clear();
      for (const auto& id : announced()) {
        if (want.count(id)) got.push_back(id);
      }
      return got.size() >= ids.size();
    });
    if (got == ids) return ::testing::AssertionSuccess();
    auto list = [](const std::vector<std::string>& v) {
      std::string out;
      for (const auto& id : v) out += id + " ";
      return out;
    };
    return ::testing::AssertionFailure() << "announced " << list(got) << "\nwanted " << list(ids);
  }

  // Whether the chat's newest messages, as the host pages them, hold every id.
  bool chatHolds(const std::vector<std::string>& ids) const {
    auto page =
        bridge.call("GET", "/messages?acc=demo&key=fb:" + std::to_string(kFriend) + "&limit=100")
            .json();
    std::set<std::string> held;
    for (const auto& m : page) held.insert(m.value("id", ""));
    for (const auto& id : ids) {
      if (!held.count(id)) return false;
    }
    return true;
  }

  int unread() const {
    for (const auto& d : bridge.call("GET", "/dialogs?acc=demo").json()) {
      if (d.value("id", "") == "fb:" + std::to_string(kFriend)) return d.value("unread", -1);
    }
    return -1;
  }

  SandboxProcess sandbox{"demo"};
  EventSink sink;
  BridgeProcess bridge{sandbox, sink};
};

TEST_F(NoLossE2E, MoreThanAPageWhileAwayAllComes) {
  enum Away { kPaused, kStopped };
  for (Away away : {kPaused, kStopped}) {
    SCOPED_TRACE(away == kPaused ? "paused" : "stopped");
    ASSERT_EQ(bridge.call("POST", "/read?acc=demo", json{{"key", "fb:100002"}}.dump()).status, 200);
    ASSERT_TRUE(eventually([&] { return unread() == 0; }));
    std::vector<std::string> ids;
    if (away == kPaused) {
      ASSERT_EQ(bridge.call("POST", "/pause?acc=demo").status, 200);
      ids = deliver(45, "vắng");
      ASSERT_EQ(bridge.call("POST", "/resume?acc=demo").status, 200);
    } else {
      bridge.restart([&] { ids = deliver(45, "tắt"); });
      ASSERT_TRUE(bridge.ok());
    }
    ASSERT_TRUE(stateBecomes(bridge, "demo", "connected"));
    EXPECT_TRUE(announcedOnceInOrder(ids));
    EXPECT_TRUE(chatHolds(ids));
    EXPECT_EQ(unread(), 45);
  }
}

TEST_F(NoLossE2E, MessagesWhileTheLiveStreamReconnectsAllCome) {
  std::vector<std::string> ids;
  for (int round = 0; round < 3; ++round) {
    // The stream's next request is held up, so the messages land while no stream is open.
    sandbox.control("POST", "/control/faults",
                    json{{"op", "live"}, {"user", 100001}, {"kind", "slow"}, {"delay_ms", 1500}});
    sandbox.control("POST", "/control/live/drop", json{{"user", 100001}});
    auto more = deliver(5, "nối lại " + std::to_string(round));
    ids.insert(ids.end(), more.begin(), more.end());
    ASSERT_TRUE(announcedOnceInOrder(ids)) << "round " << round;
  }
  EXPECT_TRUE(chatHolds(ids));
}

}  // namespace
}  // namespace mx::test
