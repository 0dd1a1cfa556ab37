// Acting on chats end to end: mxbridge and mxsandbox as child processes, the demo user logged
// in. Unsending an own message reaches the service and comes back to the host as "msg_unsent",
// a deleted chat leaves the dialog list and is deleted at the service, and a read mark arrives
// at the service with the time it was made.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "tests/e2e/demo_world.h"
#include "tests/support/harness.h"

namespace mx::test {
namespace {

using nlohmann::json;

constexpr int64_t kOwnUser = 100001;

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class ActionsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sandbox.ok());
    ASSERT_TRUE(bridge.ok());
    ASSERT_TRUE(loginDemo(bridge));
  }

  HttpAnswer post(const std::string& path, const json& body) {
    return bridge.call("POST", path + "?acc=demo", body.dump());
  }
  // Delivers a message (from the own user: sent from the user's other device); its id.
  std::string deliver(const json& body) {
    auto r = sandbox.control("POST", "/control/messages", body).json();
    return r.is_object() ? r.value("id", "") : "";
  }
  json messages(const std::string& key) {
    return bridge.call("GET", "/messages?acc=demo&key=" + key).json();
  }
  bool storeHas(const std::string& key, const std::string& id) {
    return eventually([&] {
      for (const auto& m : messages(key)) {
        if (m.value("id", "") == id) return true;
      }
      return false;
    });
  }
  // The dialog record of a chat; null when the list doesn't hold it.
  json dialog(const std::string& key) {
    for (const auto& d : bridge.call("GET", "/dialogs?acc=demo").json()) {
      if (d.value("id", "") == key) return d;
    }
    return nullptr;
  }
  // The chat's unread count; -1 when the list doesn't hold it.
  int unread(const std::string& key) {
    json d = dialog(key);
    return d.is_object() ? d.value("unread", -1) : -1;
  }
  // The tasks the own user's clients ran of one type.
  std::vector<json> tasks(const std::string& type) {
    std::vector<json> out;
    for (const auto& t :
         sandbox.control("GET", "/control/tasks?user=" + std::to_string(kOwnUser)).json()) {
      if (t.value("type", "") == type) out.push_back(t);
    }
    return out;
  }
  std::vector<json> unsentEvents() { return eventsOfType(sink, "msg_unsent"); }

  SandboxProcess sandbox{"demo"};
  EventSink sink;
  BridgeProcess bridge{sandbox, sink};
};

TEST_F(ActionsE2E, UnsendingAnOwnMessageReachesTheServiceAndTheHost) {
  const std::string mine = deliver({{"thread", 100002}, {"from", kOwnUser}, {"text", "Nhầm rồi"}});
  const std::string theirs = deliver({{"thread", 100002}, {"from", 100002}, {"text", "Gì thế?"}});
  ASSERT_FALSE(mine.empty());
  ASSERT_FALSE(theirs.empty());
  ASSERT_TRUE(storeHas("fb:100002", mine));
  ASSERT_TRUE(storeHas("fb:100002", theirs));

  auto refused = post("/unsend", {{"key", "fb:100002"}, {"id", theirs}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json(), json({{"error", "Chỉ thu hồi được tin do bạn gửi"}}));

  auto done = post("/unsend", {{"key", "fb:100002"}, {"id", mine}});
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.json(), json({{"ok", true}}));
  const json announced = {{"type", "msg_unsent"},   {"app", "messenger"}, {"acc", "demo"},
                          {"chat_id", "fb:100002"}, {"id", mine},         {"mode", "unsent"}};
  ASSERT_TRUE(eventually([&] { return !unsentEvents().empty(); }));
  EXPECT_EQ(unsentEvents(), std::vector<json>{announced});

  auto deletes = tasks("delete_message");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0]["message_id"], mine);
  for (const auto& m : messages("fb:100002")) {
    if (m.value("id", "") == mine) {
      EXPECT_EQ(m.value("gone", ""), "unsent");
    }
  }
}

TEST_F(ActionsE2E, ADeletedChatLeavesTheListAndTheService) {
  // The catch-up after the connection fetches every recent chat, the oldest last; once it has,
  // nothing brings the deleted chat back.
  ASSERT_TRUE(eventually([&] {
    for (const auto& f : tasks("fetch_messages")) {
      if (f["thread_key"] == 100006) return true;
    }
    return false;
  }));
  ASSERT_FALSE(dialog("fb:100003").is_null());

  auto r = post("/delete_chat", {{"key", "fb:100003"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), json({{"ok", true}}));
  EXPECT_TRUE(dialog("fb:100003").is_null());
  EXPECT_TRUE(messages("fb:100003").empty());
  auto deletes = tasks("delete_thread");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0]["thread_key"], 100003);
  EXPECT_EQ(deletes[0]["remove_type"], 0);
  EXPECT_EQ(deletes[0]["sync_group"], 1);

  // A chat nobody knows is deleted already.
  EXPECT_EQ(post("/delete_chat", {{"key", "fb:4242"}}).status, 200);
  EXPECT_EQ(tasks("delete_thread").size(), 1u);
}

TEST_F(ActionsE2E, AReadMarkReachesTheServiceWithItsTime) {
  const std::string id = deliver({{"thread", 100002}, {"from", 100002}, {"text", "Đọc đi nhé"}});
  ASSERT_TRUE(storeHas("fb:100002", id));
  ASSERT_TRUE(eventually([&] { return unread("fb:100002") > 0; }));

  const int64_t before = nowMs();
  auto r = post("/read", {{"key", "fb:100002"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), json({{"ok", true}}));
  EXPECT_TRUE(eventually([&] { return unread("fb:100002") == 0; }));

  ASSERT_TRUE(eventually([&] { return !tasks("mark_thread_read").empty(); }));
  const int64_t after = nowMs();
  auto marks = tasks("mark_thread_read");
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks[0]["thread_id"], 100002);
  EXPECT_EQ(marks[0]["sync_group"], 1);
  const int64_t wm = marks[0].value("last_read_watermark_ms", int64_t{0});
  EXPECT_GE(wm, before);
  EXPECT_LE(wm, after);
}

}  // namespace
}  // namespace mx::test
