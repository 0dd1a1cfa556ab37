// Chat names end to end: a one-to-one chat that arrives without a name is renamed, with a
// "chat_rename" event, once the bridge has looked the person up at the sandbox.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/e2e/demo_world.h"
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
  ASSERT_TRUE(loginDemo(bridge));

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
    auto renames = eventsOfType(sink, "chat_rename");
    if (renames.empty()) return false;
    rename = renames.front();
    return true;
  })) << "no chat_rename event";
  EXPECT_EQ(rename["acc"], "demo");
  EXPECT_EQ(rename["app"], "messenger");
  EXPECT_EQ(rename["chat_id"], "fb:" + std::to_string(person));
  EXPECT_EQ(rename["name"], "Đỗ Quang Huy");
}

}  // namespace
}  // namespace mx::test
