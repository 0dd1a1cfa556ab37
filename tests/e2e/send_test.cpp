// Sending end to end: mxbridge logged in to mxsandbox sends a text and a photo; the sandbox
// records what was sent and the chat's pages show the messages under the service's ids.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "tests/support/eventually.h"
#include "tests/support/harness.h"

namespace mx::test {
namespace {

using nlohmann::json;

// Each test gets its own sandbox, event sink and bridge; SetUp logs the account "me" in with the
// sandbox's cookies and builds the chat key. A test then posts to the bridge and compares three
// views of one send: the bridge's answer, what the sandbox recorded for that user, and the last
// message on the chat's page. The bridge is declared after the sandbox and sink it is built from,
// so it is also destroyed before them.
class SendE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sandbox.ok());
    ASSERT_TRUE(bridge.ok());
    user = sandbox.newAccount("Người Gửi");
    ASSERT_NE(user.thread, 0);
    std::string cookies;
    for (const auto& [k, v] : user.cookies) cookies += k + "=" + v + "; ";
    ASSERT_EQ(bridge.call("POST", "/login?acc=me", json{{"cookies", cookies}}.dump()).status, 200);
    // A 200 from the login is not taken as connected: the state is polled, so no test sends before
    // the session is up.
    ASSERT_TRUE(eventually(
        [&] { return bridge.call("GET", "/status?acc=me").json()["state"] == "connected"; }));
    key = "fb:" + std::to_string(user.thread);
  }

  // The recorded tasks of one type sent by the user.
  std::vector<json> tasks(const std::string& type) {
    std::vector<json> out;
    for (const auto& t :
         sandbox.control("GET", "/control/tasks?user=" + std::to_string(user.user)).json()) {
      if (t.value("type", "") == type) out.push_back(t);
    }
    return out;
  }
  json page() { return bridge.call("GET", "/messages?acc=me&limit=100&key=" + key).json(); }

  SandboxProcess sandbox{"none"};
  EventSink sink;
  BridgeProcess bridge{sandbox, sink};
  SandboxProcess::Account user;
  std::string key;
};

TEST_F(SendE2E, TextReachesTheServiceAndTheChatUnderItsServerId) {
  std::string text(2500, 'a');
  // The 14 characters replaced are exactly as long as the new text, so the length stays 2500 and
  // the link lies well inside the part that is kept.
  text.replace(0, 14, "xem https://x ");
  // The two leading spaces show the order of the steps: trimming before the cut leaves 2000
  // characters of the text, while cutting first would leave only 1998.
  auto r = bridge.call("POST", "/send?acc=me", json{{"key", key}, {"text", "  " + text}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  json sent = r.json();
  const std::string id = sent["id"];
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(id.rfind("mid.$sb", 0), 0u) << id;
  EXPECT_EQ(sent["out"], true);

  auto sends = tasks("send_message");
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0]["thread_id"], user.thread);
  EXPECT_EQ(sends[0]["text"], text.substr(0, 2000));
  EXPECT_EQ(sends[0]["text_has_links"], true);
  EXPECT_EQ(sends[0]["send_type"], 1);
  EXPECT_EQ(sends[0]["source"], 65537);
  // One send also marks the chat as read, exactly once.
  auto reads = tasks("mark_thread_read");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0]["thread_id"], user.thread);

  json msgs = page();
  ASSERT_TRUE(msgs.is_array());
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.back()["id"], id);
  EXPECT_EQ(msgs.back()["text"], text.substr(0, 2000));
}

TEST_F(SendE2E, PhotoIsUploadedThenSentAndStored) {
  // A 1x1 PNG, its size given as 0 by the host.
  const std::string png(
      "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89"
      "\0\0\0\rIDATx\x9c"
      "c\xf8\x0f\0\0\x01\x01\0\x05\x18\xd8N\0\0\0\0IEND\xae\x42\x60\x82",
      67);
  std::string b64;
  base64Encode(png, b64);
  auto r = bridge.call("POST", "/send_photo?acc=me",
                       json{{"key", key},
                            {"file_b64", b64},
                            {"ext", ".PNG"},
                            {"kind", "photo"},
                            {"width", 0},
                            {"caption", "  ảnh nè "}}
                           .dump());
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = r.json()["id"];

  auto uploads =
      sandbox.control("GET", "/control/uploads?user=" + std::to_string(user.user)).json();
  ASSERT_EQ(uploads.size(), 1u);
  // The name keeps the host's capital letters, while the MIME type is found in spite of them.
  EXPECT_EQ(uploads[0]["name"], "photo.PNG");
  EXPECT_EQ(uploads[0]["mime"], "image/png");
  EXPECT_EQ(uploads[0]["size"], png.size());
  EXPECT_EQ(uploads[0]["thread"], user.thread);

  auto sends = tasks("send_message");
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0]["send_type"], 3);
  EXPECT_EQ(sends[0]["text"], "ảnh nè");
  // The upload's own id must come back in the send task, which ties the two steps together.
  EXPECT_EQ(sends[0]["attachment_ids"], json::array({uploads[0]["id"]}));
  EXPECT_EQ(sends[0]["text_has_links"], false);

  json msgs = page();
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.back()["id"], id);
  EXPECT_EQ(msgs.back()["text"], "ảnh nè");
}

}  // namespace
}  // namespace mx::test
