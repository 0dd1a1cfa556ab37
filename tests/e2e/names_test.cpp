// Chat names end to end: a one-to-one chat that arrives without a name is renamed, with a
// "chat_rename" event, once the bridge has looked the person up at the sandbox.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/harness.h"

namespace mx::test {
namespace {

using nlohmann::json;

TEST(NamesE2E, PlaceholderChatIsRenamedOnceThePersonIsKnown) {
  SandboxProcess sandbox{"demo"};
  EventSink sink;
  BridgeProcess bridge{sandbox, sink};
  ASSERT_TRUE(sandbox.ok());
  ASSERT_TRUE(bridge.ok());
  auto in = bridge.call(
      "POST", "/login?acc=demo",
      json{{"cookies", "c_user=100001; xs=demo-xs-100001; datr=demo-datr-sandbox"}}.dump());
  ASSERT_EQ(in.status, 200) << in.body;
  ASSERT_TRUE(eventually(
      [&] { return bridge.call("GET", "/status?acc=demo").json()["state"] == "connected"; }));

  // Someone new writes in a chat that has no name of its own.
  auto who = sandbox.control("POST", "/control/users", {{"name", "Đỗ Quang Huy"}, {"login", false}})
                 .json();
  int64_t person = who["id"];
  sandbox.control("POST", "/control/threads", {{"participants", {100001, person}}});
  auto sent = sandbox.control("POST", "/control/messages",
                              {{"thread", person}, {"from", person}, {"text", "Chào bạn"}});
  ASSERT_EQ(sent.status, 200) << sent.body;

  json rename;
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : sink.events()) {
      auto j = json::parse(e.body, nullptr, false);
      if (!j.is_discarded() && j.value("type", "") == "chat_rename") {
        rename = j;
        return true;
      }
    }
    return false;
  })) << "no chat_rename event";
  EXPECT_EQ(rename["acc"], "demo");
  EXPECT_EQ(rename["app"], "messenger");
  EXPECT_EQ(rename["chat_id"], "fb:" + std::to_string(person));
  EXPECT_EQ(rename["name"], "Đỗ Quang Huy");
}

}  // namespace
}  // namespace mx::test
