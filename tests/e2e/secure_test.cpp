// Secure chats end to end: mxbridge registers the account's device with mxsandbox, receives a
// peer's encrypted text and photo, serves the photo decrypted, sends into the secure chat and
// and a photo, and withdraws what it sent; the sandbox's peer device decrypts what arrived.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "clients/e2ee.h"
#include "clients/e2ee/message_codec.h"
#include "tests/support/eventually.h"
#include "tests/support/harness.h"

namespace mx::test {
namespace {

using nlohmann::json;

std::string fromB64(const json& v) {
  std::string out;
  base64Decode(v.get<std::string>(), out);
  return out;
}

class SecureE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sandbox.ok());
    ASSERT_TRUE(bridge.ok());
    user = sandbox.newAccount("Người Bí Mật");
    std::string cookies;
    for (const auto& [k, v] : user.cookies) cookies += k + "=" + v + "; ";
    ASSERT_EQ(bridge.call("POST", "/login?acc=me", json{{"cookies", cookies}}.dump()).status, 200);
    ASSERT_TRUE(eventually([&] {
      return bridge.call("GET", "/status?acc=me").json()["e2ee"] == true;
    })) << bridge.call("GET", "/status?acc=me").body;
    sandbox.control("POST", "/control/e2ee/devices", json{{"user", user.peer}});
    key = "fb:" + std::to_string(user.peer);
  }
  json peerSends(const e2ee::MessageBody& body) {
    return sandbox
        .control("POST", "/control/e2ee/messages",
                 json{{"from", user.peer},
                      {"chat", std::to_string(user.user) + "@msgr"},
                      {"body", e2ee::encodeBody(body)}})
        .json();
  }
  json page() { return bridge.call("GET", "/messages?acc=me&limit=100&key=" + key).json(); }
  json lastMessageWhen(const std::function<bool(const json&)>& ok) {
    json found;
    eventually([&] {
      json p = page();
      if (!p.is_array() || p.empty() || !ok(p.back())) return false;
      found = p.back();
      return true;
    });
    return found;
  }

  SandboxProcess sandbox{"none"};
  EventSink sink;
  BridgeProcess bridge{sandbox, sink};
  SandboxProcess::Account user;
  std::string key;
};

TEST_F(SecureE2E, ReceiveServeSendAndWithdraw) {
  peerSends(WAConsumerMessage{WAContent{WAText{"tin bí mật"}}});
  json got = lastMessageWhen([](const json& m) { return m.value("text", "") == "tin bí mật"; });
  ASSERT_FALSE(got.is_null()) << page().dump();

  // A photo: the peer's file is on the CDN, encrypted; the route answers it decrypted.
  const std::string jpeg("\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01 photo bytes", 22);
  std::string b64;
  base64Encode(jpeg, b64);
  json file = sandbox
                  .control("POST", "/control/e2ee/media",
                           json{{"data", b64}, {"type", std::string(kWAImageKeys)}})
                  .json();
  WAMediaTransport t;
  t.integral = WAIntegral{fromB64(file["file_sha256"]), fromB64(file["media_key"]),
                          fromB64(file["file_enc_sha256"]), file["direct_path"], 1'700'000'000};
  t.ancillary.mime = "image/jpeg";
  peerSends(WAConsumerMessage{WAContent{WAImageMessage{WAImage{t, 10, 20}, "ảnh"}}});
  json photo = lastMessageWhen([](const json& m) { return m.value("text", "") == "ảnh"; });
  ASSERT_FALSE(photo.is_null()) << page().dump();
  EXPECT_EQ(photo["has_media"], true);
  auto media =
      bridge.call("GET", "/media?acc=me&key=" + key + "&id=" + photo["id"].get<std::string>());
  ASSERT_EQ(media.status, 200) << media.body;
  EXPECT_EQ(fromB64(media.json()["b64"]), jpeg);

  // A send into the secure chat reaches the peer's device decrypted.
  auto r = bridge.call("POST", "/send?acc=me", json{{"key", key}, {"text", "trả lời kín"}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = r.json()["id"];
  json sent =
      sandbox.control("GET", "/control/e2ee/sent?user=" + std::to_string(user.user)).json()["sent"];
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["id"], id);
  auto body = e2ee::decodeBody(sent[0]["body"].get<std::string>());
  ASSERT_TRUE(body);
  EXPECT_EQ(
      std::get<WAText>(std::get<WAContent>(std::get<WAConsumerMessage>(body->body).payload)).text,
      "trả lời kín");

  // A photo sent into the secure chat: the peer's device fetches and decrypts the same bytes.
  auto p =
      bridge.call("POST", "/send_photo?acc=me",
                  json{{"key", key}, {"file_b64", b64}, {"ext", ".jpg"}, {"kind", "photo"}}.dump());
  ASSERT_EQ(p.status, 200) << p.body;
  sent =
      sandbox.control("GET", "/control/e2ee/sent?user=" + std::to_string(user.user)).json()["sent"];
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_EQ(sent[1]["files"].size(), 1u) << sent[1].dump();
  EXPECT_EQ(sent[1]["files"][0]["type"], std::string(kWAImageKeys));
  EXPECT_EQ(fromB64(sent[1]["files"][0]["b64"]), jpeg) << sent[1].dump();

  // Withdrawn: a revoke of that message goes to the peer.
  auto u = bridge.call("POST", "/unsend?acc=me", json{{"key", key}, {"id", id}}.dump());
  ASSERT_EQ(u.status, 200) << u.body;
  sent =
      sandbox.control("GET", "/control/e2ee/sent?user=" + std::to_string(user.user)).json()["sent"];
  ASSERT_EQ(sent.size(), 3u);
  auto revoke = e2ee::decodeBody(sent[2]["body"].get<std::string>());
  ASSERT_TRUE(revoke);
  const auto& data = std::get<WAApplicationData>(std::get<WAConsumerMessage>(revoke->body).payload);
  ASSERT_TRUE(data.revoke);
  EXPECT_EQ(data.revoke->id, id);
}

}  // namespace
}  // namespace mx::test
