// The routes the other end-to-end tests leave out, driven in one session against the sandbox's
// demo world: the account routes, contact and message search, opening a chat, media and a
// reaction. Each answers the way a host relies on; what they answer and post is also recorded
// for the check of docs/openapi.yaml.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "tests/e2e/demo_world.h"
#include "tests/support/harness.h"

namespace mx::test {
namespace {

using nlohmann::json;

class TourE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sandbox.ok());
    ASSERT_TRUE(bridge.ok());
    ASSERT_TRUE(loginDemo(bridge));
  }

  bool stateIs(const std::string& state) { return stateBecomes(bridge, "demo", state); }
  // The first event of a type about the message with this id, once it arrived; null if none.
  json eventAbout(const std::string& type, const std::string& id) {
    json found;
    eventually([&] {
      for (auto& e : eventsOfType(sink, type)) {
        if (e.value("id", "") == id) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  SandboxProcess sandbox{"demo"};
  EventSink sink;
  BridgeProcess bridge{sandbox, sink};
};

TEST_F(TourE2E, AccountRoutes) {
  EXPECT_EQ(bridge.call("POST", "/key?acc=demo").json(), json({{"ok", true}}));
  EXPECT_EQ(bridge.call("POST", "/key?acc=nobody").json(),
            json({{"ok", true}, {"has_creds", false}}));
  for (const char* method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    auto all = bridge.call(method, "/all");
    ASSERT_EQ(all.status, 200) << all.body;
    EXPECT_EQ(all.json()["demo"]["state"], "connected");
    auto mine = bridge.call(method, "/mine?uid=demo");
    ASSERT_EQ(mine.status, 200) << mine.body;
    EXPECT_EQ(mine.json()["demo"]["me"]["id"], "100001");
  }

  EXPECT_EQ(bridge.call("POST", "/pause?acc=demo").json(), json({{"ok", true}}));
  EXPECT_TRUE(stateIs("paused"));
  EXPECT_EQ(bridge.call("POST", "/resume?acc=demo").json(),
            json({{"ok", true}, {"has_creds", true}}));
  EXPECT_TRUE(stateIs("connected"));
  EXPECT_EQ(bridge.call("POST", "/logout?acc=demo", "{}").json(), json({{"ok", true}}));
  EXPECT_TRUE(stateIs("logged_out"));
  EXPECT_EQ(bridge.call("GET", "/status?acc=demo").json()["me"]["id"], "100001");
}

TEST_F(TourE2E, ChatRoutesAndAReaction) {
  auto contacts = bridge.call("GET", "/contacts?acc=demo&q=tran").json();
  ASSERT_TRUE(contacts.is_array()) << contacts;
  ASSERT_EQ(contacts.size(), 1u) << contacts;
  EXPECT_EQ(contacts[0]["chat_id"], "fb:100002");
  EXPECT_EQ(contacts[0]["name"], "Trần Thị Bích");

  auto sent = sandbox.control("POST", "/control/messages",
                              {{"thread", 100002}, {"from", 100002}, {"text", "Phở bò ngon lắm"}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  const std::string id = sent.json()["id"];
  ASSERT_TRUE(eventAbout("message", id).is_object());

  auto hits = bridge.call("GET", "/search?acc=demo&q=pho%20bo").json();
  ASSERT_TRUE(hits.is_array() && !hits.empty()) << hits;
  EXPECT_EQ(hits[0]["chat_id"], "fb:100002");
  EXPECT_EQ(hits[0]["text"], "Phở bò ngon lắm");

  sandbox.control("POST", "/control/reactions",
                  {{"thread", 100002}, {"message", id}, {"user", 100002}, {"reaction", "❤"}});
  json react = eventAbout("msg_react", id);
  ASSERT_TRUE(react.is_object()) << "no msg_react event";
  EXPECT_EQ(react["chat_id"], "fb:100002");
  EXPECT_EQ(react["reacts"], json::parse(R"([{"e":"❤","n":1}])"));

  // A message with its URL in the record has nothing for /media to fetch.
  auto media = bridge.call("GET", "/media?acc=demo&key=fb:100002&id=" + id);
  EXPECT_EQ(media.status, 404);
  EXPECT_EQ(media.json(), json({{"error", "Không có ảnh"}}));

  auto opened = bridge.call("POST", "/open?acc=demo", json{{"key", "fb:100004"}}.dump());
  ASSERT_EQ(opened.status, 200) << opened.body;
  EXPECT_EQ(opened.json()["id"], "fb:100004");
  EXPECT_EQ(opened.json()["name"], "Phạm Thu Hà");
}

}  // namespace
}  // namespace mx::test
