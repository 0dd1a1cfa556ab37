// Accounts end to end: mxbridge and mxsandbox as child processes, the host's side played over
// HTTP and an event sink. A login connects, delivered messages come out as events and land in
// the store, a restart reconnects from the saved session, and each kind of platform failure
// shows as the state and message the host expects.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "tests/e2e/demo_world.h"
#include "tests/support/harness.h"

namespace mx::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The first "message" event of the message with this id, once it arrived.
json waitForMessage(const EventSink& sink, const std::string& id) {
  json found;
  eventually([&] {
    for (auto& ev : eventsOfType(sink, "message")) {
      if (ev.value("id", "") == id) {
        found = ev;
        return true;
      }
    }
    return false;
  });
  return found;
}

class AccountsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sandbox.ok());
    ASSERT_TRUE(bridge.ok());
  }
  HttpAnswer login(const std::string& acc, const std::string& cookies) {
    return bridge.call("POST", "/login?acc=" + acc, json{{"cookies", cookies}}.dump());
  }
  // Delivers a message to the demo user and returns its id.
  std::string deliver(json body) {
    auto r = sandbox.control("POST", "/control/messages", body).json();
    return r.is_object() ? r.value("id", "") : "";
  }

  SandboxProcess sandbox{"demo"};
  EventSink sink;
  BridgeProcess bridge{sandbox, sink};
};

TEST_F(AccountsE2E, LoginConnectsDeliversAndSurvivesARestart) {
  auto in = login("demo", kDemoCookies);
  ASSERT_EQ(in.status, 200) << in.body;
  EXPECT_EQ(in.json()["me"]["id"], "100001");
  EXPECT_EQ(in.json()["me"]["name"], "Nguyễn Minh Anh");
  ASSERT_TRUE(stateBecomes(bridge, "demo", "connected"));
  ASSERT_TRUE(eventually([&] {
    for (auto& ev : eventsOfType(sink, "messenger_status")) {
      if (ev == json{{"type", "messenger_status"}, {"acc", "demo"}, {"state", "connected"}}) {
        return true;
      }
    }
    return false;
  }));

  std::string id =
      deliver({{"thread", 100002}, {"from", 100002}, {"text", "Chiều nay đi cà phê?"}});
  ASSERT_FALSE(id.empty());
  json ev = waitForMessage(sink, id);
  ASSERT_TRUE(ev.is_object()) << "no message event";
  EXPECT_EQ(ev["acc"], "demo");
  EXPECT_EQ(ev["app"], "messenger");
  EXPECT_EQ(ev["chat_id"], "fb:100002");
  EXPECT_EQ(ev["text"], "Chiều nay đi cà phê?");
  EXPECT_EQ(ev["preview"], "Chiều nay đi cà phê?");
  EXPECT_EQ(ev["sender_id"], "100002");
  EXPECT_EQ(ev["sender"], "Trần Thị Bích");
  EXPECT_EQ(ev["chat_name"], "Trần Thị Bích");
  EXPECT_EQ(ev["out"], false);

  // A clean stop saves the store; the next start reconnects from the saved session, and what
  // was sent meanwhile reaches the host.
  std::string store, away;
  EXPECT_EQ(bridge.restart([&] {
    store = readFile(bridge.dataDir() / "acc" / "demo" / "store.json");
    away = deliver({{"thread", 100002}, {"from", 100002}, {"text", "Anh ơi, nghe máy đi"}});
  }),
            0);
  ASSERT_TRUE(bridge.ok());
  EXPECT_NE(store.find(id), std::string::npos) << "the message is not in store.json";
  ASSERT_FALSE(away.empty());
  EXPECT_TRUE(stateBecomes(bridge, "demo", "connected"));
  json late = waitForMessage(sink, away);
  ASSERT_TRUE(late.is_object()) << "no message event for what came while stopped";
  EXPECT_EQ(late["text"], "Anh ơi, nghe máy đi");
  EXPECT_EQ(late["chat_id"], "fb:100002");
}

TEST_F(AccountsE2E, AttachmentsOfEveryKindReachTheHost) {
  ASSERT_EQ(login("demo", kDemoCookies).status, 200);
  ASSERT_TRUE(stateBecomes(bridge, "demo", "connected"));
  struct Case {
    const char* name;
    json body;    // added to the delivery
    json expect;  // fields of the event
  };
  const std::vector<Case> cases = {
      {"photo", {{"kind", "photo"}}, {{"photo", true}}},
      {"ephemeral photo", {{"kind", "photo"}, {"ephemeral", true}}, {{"photo", true}}},
      // The sticker wins over the video it comes with.
      {"video with a sticker",
       {{"kind", "video"}, {"attachments", {{{"kind", "sticker"}}}}},
       {{"sticker", true}, {"preview", "[Nhãn dán]"}}},
      {"ephemeral video", {{"kind", "video"}, {"ephemeral", true}}, {{"video", true}}},
      {"sticker", {{"kind", "sticker"}}, {{"sticker", true}, {"photo", true}}},
      {"file", {{"kind", "file"}, {"file_name", "bao-cao.pdf"}}, {{"photo", false}}},
      {"plain attachment",
       {{"kind", "plain"}, {"title", "Sự kiện"}, {"url", "https://e.vn/x"}},
       {{"photo", false}}},
      {"link",
       {{"kind", "link"}, {"title", "Bài báo"}, {"url", "https://e.vn/a"}},
       {{"photo", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json body = {{"thread", 100002}, {"from", 100002}, {"text", c.name}};
    body.update(c.body);
    std::string id = deliver(body);
    ASSERT_FALSE(id.empty());
    json ev = waitForMessage(sink, id);
    ASSERT_TRUE(ev.is_object()) << "no message event";
    for (const auto& [k, v] : c.expect.items()) EXPECT_EQ(ev[k], v) << k << " in " << ev.dump();
  }
}

// The row kinds that change chats without a message: a read on another device (both forms), a
// new contact, and a chat moved to its secure twin, each seen in the saved store.
TEST_F(AccountsE2E, ReadsContactsAndSecureMappingLandInTheStore) {
  ASSERT_EQ(login("demo", kDemoCookies).status, 200);
  ASSERT_TRUE(stateBecomes(bridge, "demo", "connected"));
  const auto storeFile = bridge.dataDir() / "acc" / "demo" / "store.json";
  auto saved = [&] { return json::parse(readFile(storeFile), nullptr, false); };
  // The store is saved a moment after each change.
  auto storeShows = [&](auto pred) { return eventually([&] { return pred(saved()); }, 15s); };

  for (bool v2 : {false, true}) {
    SCOPED_TRACE(v2 ? "markThreadReadV2" : "markThreadRead");
    std::string id = deliver({{"thread", 100002}, {"from", 100002}, {"text", "đọc chưa?"}});
    ASSERT_FALSE(waitForMessage(sink, id).is_null());
    // The login writes the emptied store at once, so the file may not hold the chat yet.
    const auto unread = "/threads/100002/unread"_json_pointer;
    ASSERT_TRUE(storeShows(
        [&](const json& s) { return s.is_object() && s.value(unread, int64_t{0}) > 0; }));
    ASSERT_EQ(
        sandbox.control("POST", "/control/read", {{"thread", 100002}, {"user", 100001}, {"v2", v2}})
            .status,
        200);
    EXPECT_TRUE(storeShows(
        [&](const json& s) { return s.is_object() && s.value(unread, int64_t{-1}) == 0; }));
  }

  auto person = sandbox.control("POST", "/control/users", {{"name", "Đỗ Quang Huy"}}).json();
  ASSERT_TRUE(person.contains("id"));
  const std::string pid = std::to_string(person["id"].get<int64_t>());
  ASSERT_EQ(
      sandbox.control("POST", "/control/contacts", {{"user", 100001}, {"contact", person["id"]}})
          .status,
      200);
  EXPECT_TRUE(storeShows([&](const json& s) {
    return s.is_object() && s["contacts"].contains(pid) &&
           s["contacts"][pid].value("name", "") == "Đỗ Quang Huy";
  }));

  auto mapped = sandbox.control("POST", "/control/hybrid", {{"thread", 100003}}).json();
  ASSERT_TRUE(mapped.is_object()) << mapped.dump();
  EXPECT_TRUE(storeShows([](const json& s) {
    if (!s.is_object() || s["threads"].contains("100003")) return false;
    for (const auto& [id, t] : s["threads"].items()) {
      if (t.value("fbkey", "") == "100003") return true;
    }
    return false;
  })) << saved()["hybrid"].dump();
}

// A long chat, written before the login, paged back through /messages: each short page fetches
// older ones from the sandbox until the first message. (280 messages: a save keeps the newest
// 300 of a one-to-one chat, and paging past that while saves prune is an open question.)
TEST_F(AccountsE2E, PagingBackReachesTheFirstMessage) {
  auto a = sandbox.newAccount("Người Đọc Cũ");
  ASSERT_NE(a.thread, 0);
  // More than the store file keeps of a chat, a second apart: the store orders messages by
  // the second they were sent.
  constexpr int kMessages = 500;
  const int64_t start = 1'700'000'000'000;
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_EQ(sandbox
                  .control("POST", "/control/messages",
                           {{"thread", a.thread},
                            {"from", a.peer},
                            {"text", "cũ #" + std::to_string(i)},
                            {"timestamp_ms", start + i * 1000}})
                  .status,
              200);
  }
  std::string cookies;
  for (const auto& [k, v] : a.cookies) cookies += k + "=" + v + "; ";
  ASSERT_EQ(login("reader", cookies).status, 200);
  ASSERT_TRUE(stateBecomes(bridge, "reader", "connected"));

  const std::string key = "fb:" + std::to_string(a.thread);
  const auto storeFile = bridge.dataDir() / "acc" / "reader" / "store.json";
  std::set<std::string> seen;
  std::string before, oldest;
  bool savedMidway = false;
  for (int page = 0; page < 100; ++page) {
    auto r = bridge.call("GET", "/messages?acc=reader&limit=40&key=" + key +
                                    (before.empty() ? "" : "&before=" + before));
    ASSERT_EQ(r.status, 200) << r.body;
    auto msgs = r.json();
    ASSERT_TRUE(msgs.is_array());
    if (msgs.empty()) break;
    for (const auto& m : msgs) seen.insert(m["id"].get<std::string>());
    before = msgs.front()["id"];
    oldest = msgs.front()["text"];
    if (!savedMidway && seen.size() > 320) {
      // Past what the file keeps: a save now must not take the host's place away.
      auto written = [&] {
        std::error_code ec;  // not written yet: no time
        return std::filesystem::last_write_time(storeFile, ec);
      };
      auto was = written();
      ASSERT_TRUE(eventually([&] { return written() != was; }));
      savedMidway = true;
    }
  }
  EXPECT_TRUE(savedMidway);
  EXPECT_EQ(oldest, "cũ #0");
  EXPECT_EQ(seen.size(), static_cast<size_t>(kMessages));
}

TEST_F(AccountsE2E, EachPlatformFailureShowsItsStateAndMessage) {
  ASSERT_EQ(login("demo", kDemoCookies).status, 200);
  ASSERT_TRUE(stateBecomes(bridge, "demo", "connected"));
  struct Case {
    json fault;  // op "inbox", user 100001, and these
    std::string error;
    bool needLogin;
    std::string openURL;
  };
  const std::string expired = "Phiên Messenger đã hết hạn, hãy đăng nhập lại";
  const std::string retry = "Lỗi kết nối Messenger, đang thử lại";
  const std::string cp = "https://www.facebook.com/checkpoint/1501092823525282";
  const std::vector<Case> cases = {
      {{{"kind", "token_invalid"}}, expired, true, ""},
      {{{"kind", "not_logged_in"}}, expired, true, ""},
      {{{"kind", "checkpoint"}, {"url", cp}},
       "Facebook yêu cầu xác minh tài khoản. Mở messenger.com để xác minh rồi đăng nhập lại",
       true,
       cp},
      {{{"kind", "suspended"}, {"url", cp}}, "Tài khoản đang bị Facebook tạm khoá", true, cp},
      {{{"kind", "consent"}}, "Facebook cần bạn đồng ý điều khoản trên messenger.com", true, ""},
      {{{"kind", "service_code"}, {"code", 1357053}},
       "Phiên Messenger không còn hợp lệ, hãy đăng nhập lại",
       true,
       ""},
      {{{"kind", "error"}, {"message", "boom"}}, retry, false, ""},
      {{{"kind", "http_status"}, {"code", 503}}, retry, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault.dump());
    json fault = {{"op", "inbox"}, {"user", 100001}, {"count", 1}};
    fault.update(c.fault);
    ASSERT_EQ(sandbox.control("POST", "/control/faults", fault).status, 200);
    // A login without cookies starts a new run from the saved session: its inbox load fails.
    ASSERT_EQ(bridge.call("POST", "/login?acc=demo", "{}").status, 200);
    // Each retry sets "connecting" and clears the message: read the state together with the
    // message, from one answer.
    json st;
    ASSERT_TRUE(eventually([&] {
      st = bridge.call("GET", "/status?acc=demo").json();
      return st["error"] == c.error && st["state"] == "error";
    })) << bridge.call("GET", "/status?acc=demo").body;
    EXPECT_EQ(st["need_login"], c.needLogin);
    EXPECT_EQ(st["open_url"], c.openURL);
    sandbox.control("DELETE", "/control/faults");
    // Connected again before the next case: cases share messages, so a state left from this one
    // could pass for the next one's while its run has yet to load the inbox.
    ASSERT_EQ(bridge.call("POST", "/login?acc=demo", "{}").status, 200);
    ASSERT_TRUE(stateBecomes(bridge, "demo", "connected"));
  }
  // A live connection that ends for good with a checkpoint is not retried.
  ASSERT_EQ(sandbox
                .control("POST", "/control/live/drop",
                         {{"user", 100001},
                          {"permanent", true},
                          {"error", {{"kind", "checkpoint"}, {"url", cp}}}})
                .status,
            200);
  ASSERT_TRUE(
      eventually([&] { return bridge.call("GET", "/status?acc=demo").json()["open_url"] == cp; }));
  EXPECT_EQ(bridge.call("GET", "/status?acc=demo").json()["need_login"], true);
}

TEST_F(AccountsE2E, FailedFirstLoginLeavesNothingBehind) {
  auto r = login("newbie", "c_user=100001; xs=wrong; datr=d");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["error"], "Phiên Messenger đã hết hạn, hãy đăng nhập lại");
  EXPECT_FALSE(std::filesystem::exists(bridge.dataDir() / "acc" / "newbie"));
  EXPECT_EQ(bridge.call("GET", "/all").json(), json::object());

  // The Facebook-site user logs in on the second web variant.
  auto mai = login("mai", "c_user=100006; xs=demo-xs-100006; datr=demo-datr-sandbox");
  ASSERT_EQ(mai.status, 200) << mai.body;
  ASSERT_TRUE(stateBecomes(bridge, "mai", "connected"));
  auto session =
      json::parse(readFile(bridge.dataDir() / "acc" / "mai" / "session.json"), nullptr, false);
  EXPECT_EQ(session["platform"], "facebook");

  // The same user can't be added twice.
  auto twice = login("mai2", "c_user=100006; xs=demo-xs-100006; datr=demo-datr-sandbox");
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.json()["error"], "Nick Messenger này đã được thêm vào Tolvane rồi");
}

}  // namespace
}  // namespace mx::test
