// Instagram mode end to end: mxbridge logs in with a sandbox user's cookies, mirrors the chats,
// receives a peer's live messages, reactions and withdrawals, and sends, reads, unsends and
// deletes through mxsandbox, which records what arrived.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/eventually.h"
#include "tests/support/harness.h"

namespace mx::test {
namespace {

using nlohmann::json;

// The tests compare two views of one chat: page and messageWith ask the bridge what it stored,
// while worldThread asks the sandbox what the service holds. The bridge names the chat by key,
// "ig:" plus the id, and the sandbox by the bare thread id.
class InstagramE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sandbox.ok());
    ASSERT_TRUE(bridge.ok());
    me = post("/control/ig/users", {{"full_name", "Ngô Bảo Châu"}});
    peer = post("/control/ig/users", {{"full_name", "Đặng Thái Sơn"}});
    json t = post("/control/ig/threads", {{"participants", {me["user_id"], peer["user_id"]}}});
    thread = t["id"];
    key = "ig:" + thread;
    // Sent before the login, so this message can't arrive live and has to come with the chats
    // fetched at connection.
    post("/control/ig/messages",
         {{"thread", thread}, {"from", peer["user_id"]}, {"text", "chào bạn"}});
    ASSERT_EQ(
        bridge.call("POST", "/login?acc=me", json{{"cookies", me["cookie_map"]}}.dump()).status,
        200)
        << bridge.call("GET", "/status?acc=me").body;
    ASSERT_TRUE(eventually([&] {
      return bridge.call("GET", "/status?acc=me").json()["state"] == "connected";
    })) << bridge.call("GET", "/status?acc=me").body;
  }
  json post(const std::string& path, const json& body) {
    return sandbox.control("POST", path, body).json();
  }
  json page() { return bridge.call("GET", "/messages?acc=me&limit=50&key=" + key).json(); }
  // The stored message with this text, once it is there.
  json messageWith(const std::string& text) {
    // Stays null when the wait times out, which callers test with is_null. If several messages
    // share the text, the last one on the page wins.
    json found;
    eventually([&] {
      json p = page();
      // An answer that isn't a list counts as "not there yet" and is asked for again.
      if (!p.is_array()) return false;
      for (const auto& m : p) {
        if (m.value("text", "") == text) found = m;
      }
      return !found.is_null();
    });
    return found;
  }
  json worldThread() {
    const json world = sandbox.control("GET", "/control/ig/world").json();
    for (const auto& t : world["threads"]) {
      if (t["id"] == thread) return t;
    }
    return nullptr;
  }

  SandboxProcess sandbox{"none"};
  EventSink sink;
  BridgeProcess bridge{sandbox, sink, {{"MX_PLATFORM", "instagram"}}};
  json me, peer;
  std::string thread, key;
};

TEST_F(InstagramE2E, ChatsLiveMessagesAndActions) {
  // The mailbox brought the chat and its name.
  json dialogs = bridge.call("GET", "/dialogs?acc=me").json();
  ASSERT_TRUE(dialogs.is_array()) << dialogs.dump();
  bool listed = false;
  // Id and name must match in the same dialog; once one does, listed stays true.
  for (const auto& d : dialogs) listed |= d["id"] == key && d["name"] == "Đặng Thái Sơn";
  EXPECT_TRUE(listed) << dialogs.dump();
  EXPECT_FALSE(messageWith("chào bạn").is_null()) << page().dump();

  // A live message, then the peer's reaction to it and its withdrawal.
  json live = post("/control/ig/messages",
                   {{"thread", thread}, {"from", peer["user_id"]}, {"text", "có ở đó không?"}});
  json got = messageWith("có ở đó không?");
  ASSERT_FALSE(got.is_null()) << page().dump();
  // The bridge has to keep the service's own message id, because the reaction below is posted for
  // that id.
  EXPECT_EQ(got["id"], live["id"]);
  post("/control/ig/reactions", {{"thread", thread},
                                 {"message", live["id"]},
                                 {"user", peer["user_id"]},
                                 {"reaction", "❤️"}});
  // The message is fetched anew on each try, as the reaction changes one that is already stored. A
  // missing "reacts" reads as null, which counts as empty, so polling goes on.
  EXPECT_TRUE(eventually([&] { return !messageWith("có ở đó không?")["reacts"].empty(); }));

  // A send arrives at the service once, with the account as sender.
  auto sent = bridge.call("POST", "/send?acc=me", json{{"key", key}, {"text", "có đây"}}.dump());
  ASSERT_EQ(sent.status, 200) << sent.body;
  // Read once without polling: when /send answers 200, the service must already hold the message.
  json world = worldThread();
  int copies = 0;
  // Each match adds 1, so a lost message gives 0 and one sent twice gives 2; only exactly 1
  // passes.
  for (const auto& m : world["messages"]) copies += m["text"] == "có đây";
  EXPECT_EQ(copies, 1) << world.dump();

  // Read, unsend and deletion reach the service.
  ASSERT_EQ(bridge.call("POST", "/read?acc=me", json{{"key", key}}.dump()).status, 200);
  // Polled, unlike the send, so the read mark may reach the service after /read has answered. The
  // query narrows the recorded calls to this user and this one operation.
  EXPECT_TRUE(eventually([&] {
    auto calls = sandbox
                     .control("GET", "/control/ig/calls?user=" +
                                         std::to_string(me["user_id"].get<int64_t>()) +
                                         "&doc=useIGDMarkThreadAsReadMutation")
                     .json()["calls"];
    return calls.is_array() && !calls.empty();
  }));
  auto unsent =
      bridge.call("POST", "/unsend?acc=me", json{{"key", key}, {"id", sent.json()["id"]}}.dump());
  EXPECT_EQ(unsent.status, 200) << unsent.body;
  auto deleted = bridge.call("POST", "/delete_chat?acc=me", json{{"key", key}}.dump());
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  // The sandbox keeps a deleted chat and notes for whom it was deleted. Were the chat gone from
  // its world, worldThread would give null, whose "deleted_for" is empty, and this would fail.
  EXPECT_FALSE(worldThread()["deleted_for"].empty()) << worldThread().dump();
  EXPECT_EQ(bridge.call("GET", "/messages?acc=me&key=" + key).json(), json::array());
}

// The sandbox closes the account's live connection with the reason close_4003, and the bridge must
// take that as an ended session instead of only reconnecting.
TEST_F(InstagramE2E, AnExpiredSessionAsksForALogin) {
  post("/control/ig/live/disconnect", {{"user", me["user_id"]}, {"reason", "close_4003"}});
  EXPECT_TRUE(eventually([&] {
    // Flag and text are read from one status answer, so both must hold at the same moment.
    json st = bridge.call("GET", "/status?acc=me").json();
    return st["need_login"] == true &&
           st["error"] == "Phiên Instagram đã hết hạn, hãy đăng nhập lại";
  })) << bridge.call("GET", "/status?acc=me").body;
  // By now the account has logged in and connected, so the missing file shows that an Instagram
  // account gets through both without creating e2ee.db.
  EXPECT_FALSE(std::filesystem::exists(bridge.dataDir() / "acc" / "me" / "e2ee.db"));
}

}  // namespace
}  // namespace mx::test
