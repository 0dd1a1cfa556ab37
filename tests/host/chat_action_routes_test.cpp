// The read-mark, unsend and chat deletion routes over real loopback HTTP, on an account without
// a live client: bad keys, the body's fields as the operations get them, the status of each
// failure, and /read answering at once while the mark runs on.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "account/account.h"
#include "host/action_routes.h"
#include "store/store.h"
#include "tests/support/eventually.h"
#include "tests/support/served_api.h"

namespace mx {
namespace {

using nlohmann::json;

const std::string kBadKey = "Mã cuộc trò chuyện không hợp lệ";
const json kOk = {{"ok", true}};

class ChatActionRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    served = std::make_unique<test::ServedApi>(std::vector<std::string>{"admin"});
    ASSERT_TRUE(served->ok());
    admin = served->bridge().get("admin", false);
    ASSERT_TRUE(admin);
    // Chat 100002: a peer's message "5" and an own "m2", 3 unread.
    Store& st = admin->store();
    MutexLock l(st.mu);
    Thread& t = st.thread("100002");
    t.Date = 1000;
    t.Unread = 3;
    Msg peer;
    peer.setId("5");
    peer.setSender("200");
    peer.Date = 900;
    Msg own;
    own.setId("m2");
    own.Out = true;
    own.Date = 950;
    t.Msgs = {peer, own};
  }

  std::pair<int, json> post(const std::string& path, const json& body) {
    return served->post(path, body);
  }
  static json err(const std::string& text) { return {{"error", text}}; }

  std::unique_ptr<test::ServedApi> served;
  std::shared_ptr<Account> admin;
};

TEST_F(ChatActionRoutesTest, EveryRouteRefusesABadKey) {
  const std::vector<json> bodies = {
      json::object(),         {{"key", ""}},    {{"key", "100002"}},
      {{"key", "ig:100002"}}, {{"key", "fb:"}}, {{"key", 100002}},
  };
  for (const char* path : {"/read", "/unsend", "/delete_chat"}) {
    for (const auto& b : bodies) {
      SCOPED_TRACE(std::string(path) + " " + b.dump());
      json body = b;
      body["id"] = "m2";
      EXPECT_EQ(post(path, body), std::make_pair(400, err(kBadKey)));
    }
  }
}

TEST_F(ChatActionRoutesTest, AnswersOfUnsendAndDeletion) {
  struct Case {
    const char* path;
    json body;
    int status;
    json answer;
  };
  const std::vector<Case> cases = {
      {"/unsend", {{"key", "fb:100002"}}, 400, err("Thiếu mã tin nhắn")},
      {"/unsend", {{"key", "fb:100002"}, {"id", "zz"}}, 400, err("Không tìm thấy tin nhắn")},
      {"/unsend", {{"key", "fb:777"}, {"id", "m2"}}, 400, err("Không tìm thấy cuộc trò chuyện")},
      // An id given as a JSON number is the message with that id as text.
      {"/unsend", {{"key", "fb:100002"}, {"id", 5}}, 400, err("Chỉ thu hồi được tin do bạn gửi")},
      {"/unsend", {{"key", "fb:100002"}, {"id", "m2"}}, 400, err("Messenger chưa kết nối")},
      {"/delete_chat", {{"key", "fb:100002"}}, 400, err("Messenger chưa kết nối")},
      {"/delete_chat", {{"key", "fb:777"}}, 200, kOk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body.dump());
    EXPECT_EQ(post(c.path, c.body), std::make_pair(c.status, c.answer));
  }
  Store& st = admin->store();
  MutexLock l(st.mu);
  EXPECT_EQ(st.Threads.count("100002"), 1u);
  EXPECT_TRUE(st.Threads["100002"].Msgs[1].gone().empty());
}

TEST_F(ChatActionRoutesTest, ReadAnswersAtOnceAndTheMarkFollows) {
  EXPECT_EQ(post("/read", {{"key", "fb:777"}}), std::make_pair(200, kOk));
  EXPECT_EQ(post("/read", {{"key", "fb:100002"}}), std::make_pair(200, kOk));
  EXPECT_TRUE(test::eventually([&] {
    Store& st = admin->store();
    MutexLock l(st.mu);
    return st.Threads["100002"].Unread == 0 && st.Threads["100002"].ReadTS > 0;
  }));
  Store& st = admin->store();
  MutexLock l(st.mu);
  EXPECT_EQ(st.Threads.count("777"), 0u) << "a mark creates no chat";
}

}  // namespace
}  // namespace mx
