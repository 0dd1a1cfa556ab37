// The sandbox's E2EE client against a real mxsandbox process: registration and its checks,
// messages both ways with real Signal sessions (one-to-one and in groups), read marks, encrypted
// media, undecryptable messages, and the device's logout.
#include "clients/sandbox/secure_client.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/mutex.h"
#include "clients/e2ee/message_codec.h"
#include "clients/e2ee/sqlite_store.h"
#include "clients/sandbox/sandbox_messenger.h"
#include "tests/support/harness.h"
#include "tests/support/temp_dir.h"

namespace mx::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Takes the end-to-end encrypted client through registration, messages, media and logout against
// one service process shared by the suite. side() makes a new account with its Messenger client,
// store and device, and connectedSide() registers and saves the device, then prepares and connects
// the encrypted client. Control endpoints play the peer and report what the service received. What
// the client receives goes through its handler into the recorder, which keeps events in order of
// arrival under a mutex, and tests wait for a count and then read copies.
class SecureRecorder {
 public:
  WAEventHandler handler() {
    return [this](const WAEvent& ev) {
      MutexLock l(mu_);
      events_.push_back(ev);
    };
  }
  template <class T>
  std::vector<T> all() const {
    MutexLock l(mu_);
    std::vector<T> out;
    for (const auto& e : events_) {
      if (auto* t = std::get_if<T>(&e)) out.push_back(*t);
    }
    return out;
  }
  template <class T>
  bool waitCount(size_t n) const {
    // Each try calls all(), which takes the lock and lets it go again, so the handler can add
    // events between tries. The count is a minimum; a test that needs an exact number checks it
    // afterwards.
    return eventually([&] { return all<T>().size() >= n; }, 10s);
  }

 private:
  // Mutable because the const readers have to lock it too.
  mutable Mutex mu_;
  std::vector<WAEvent> events_ GUARDED_BY(mu_);
};

class SecureClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One process serves the whole suite, while every side() takes a new account, which keeps the
    // tests' messages and receipts apart.
    sb_ = new SandboxProcess("none", {"--ping-ms", "200"});
    ASSERT_TRUE(sb_->ok()) << sb_->process().stderrText();
  }
  static void TearDownTestSuite() {
    // The process is stopped before it is deleted, because its exit code and stderr are still
    // needed: an exit other than 0 fails the suite even if each test passed.
    int rc = stopProcess(sb_->process());
    if (rc != 0)
      ADD_FAILURE() << "mxsandbox exited with " << rc << ":\n" << sb_->process().stderrText();
    delete sb_;
    sb_ = nullptr;
  }

  json control(const std::string& method, const std::string& path, const json& body = {}) {
    auto a = sb_->control(method, path, body);
    // A bad status is recorded as a failure with its path and body, but the body is still parsed,
    // so a caller may also fail on what it reads from it.
    EXPECT_EQ(a.status, 200) << path << " " << a.body;
    return a.json();
  }

  // A logged-in Messenger client of a new account with a new device, not registered yet.
  struct Side {
    SandboxProcess::Account acc;
    std::shared_ptr<MessengerClient> cli;
    std::shared_ptr<WAStore> store;
    std::shared_ptr<WADevice> device;
    // The handler holds a bare pointer to this recorder. Members are destroyed in reverse order,
    // so with wa declared below it, this Side lets go of the client before the recorder goes.
    SecureRecorder rec;
    std::shared_ptr<WAClient> wa;
  };
  // Returned by pointer because the recorder's address ends up in the handler; a Side must not
  // move once connected.
  std::unique_ptr<Side> side() {
    auto s = std::make_unique<Side>();
    s->acc = sb_->newAccount();
    SandboxClientOptions opt;
    opt.idleTimeout = 3s;
    // Short reconnect delays, 20 ms up to 500 ms, leave room for several attempts within the 10 s
    // that waitCount() allows.
    opt.reconnectMin = 20ms;
    opt.reconnectMax = 500ms;
    s->cli = makeSandboxMessengerFactory(sb_->url(), opt)
                 ->create(makeCookies(s->acc.cookies, "", false), Logger(LogLevel::kWarn));
    // The file is named after the account, so several sides in one test can share the directory
    // without sharing a database.
    auto st = e2ee::sqliteStoreFactory()->open(tmp_.path() / (std::to_string(s->acc.user) + ".db"),
                                               Logger(LogLevel::kWarn));
    EXPECT_TRUE(st) << st.error().text();
    s->store = *st;
    EXPECT_TRUE(s->store->upgrade(Context::background()));
    s->device = *s->store->newDevice();
    // The client and the Side share this device object. Registration writes the assigned number
    // into it, and tests read it from s->device.
    s->cli->setDevice(s->device);
    return s;
  }
  // side() registered, connected and with its handler.
  std::unique_ptr<Side> connectedSide() {
    auto s = side();
    auto reg = s->cli->registerE2EEDevice(Context::background(), s->acc.user);
    EXPECT_TRUE(reg) << reg.error().text();
    // Saved only after registration, which sets the device's number; saved earlier, the store
    // would keep the device without it.
    EXPECT_TRUE(s->store->saveDevice(Context::background(), s->device));
    auto wa = s->cli->prepareE2EE();
    EXPECT_TRUE(wa) << wa.error().text();
    s->wa = *wa;
    // Set before connect(), or the WAConnectedEvent waited for below could come with nobody
    // recording it.
    s->wa->setEventHandler(s->rec.handler());
    EXPECT_TRUE(s->wa->connect());
    EXPECT_TRUE(s->rec.waitCount<WAConnectedEvent>(1));
    EXPECT_TRUE(s->wa->isConnected());
    return s;
  }
  // A new peer device of the user.
  int peerDevice(int64_t user) {
    return control("POST", "/control/e2ee/devices", {{"user", user}})["devices"][0].get<int>();
  }
  // A person's chat address is the user id with "@msgr"; groups use "@g.us", as in the group test.
  std::string chatWith(int64_t user) { return std::to_string(user) + "@msgr"; }

  static SandboxProcess* sb_;
  TempDir tmp_;
};
SandboxProcess* SecureClientTest::sb_ = nullptr;

TEST_F(SecureClientTest, RegistrationChecksTheNumberAndAnswers401) {
  struct Case {
    json next;  // the number the service assigns
    bool ok;
  };
  // Zero, negative numbers and numbers above 65535 must be refused, and 65535 is the highest
  // accepted. After a refusal the device's number must still be 0, so a bad answer leaves no trace
  // in it.
  for (const Case& c : {Case{0, false}, Case{70000, false}, Case{-3, false}, Case{65535, true}}) {
    control("POST", "/control/e2ee/next_device", {{"number", c.next}});
    auto s = side();
    auto reg = s->cli->registerE2EEDevice(Context::background(), s->acc.user);
    EXPECT_EQ(reg.ok(), c.ok) << c.next;
    EXPECT_EQ(s->device->address.device, c.ok ? 65535 : 0) << c.next;
  }
  // The setting belongs to the shared process. A valid number goes in here so that the failure
  // below can only come from the injected 401.
  control("POST", "/control/e2ee/next_device", {{"number", 20}});

  auto s = side();
  // The fault is bound to this one user, so registrations of other accounts don't run into it.
  control("POST", "/control/faults",
          {{"op", "register"}, {"kind", "http_status"}, {"code", 401}, {"user", s->acc.user}});
  auto st = s->cli->registerE2EEDevice(Context::background(), s->acc.user);
  ASSERT_FALSE(st.ok());
  Error wrapped = Error::wrap("đăng ký E2EE: ", st.error());
  // The prefix added by wrap() must hide neither the kind nor the original text: callers tell a
  // 401 by its kind, and the status stays readable in the message.
  EXPECT_TRUE(is(wrapped, ErrKind::kUnauthorized));
  EXPECT_NE(wrapped.text().find("unexpected status code 401"), std::string::npos);
}

TEST_F(SecureClientTest, MessagesBothWaysOneToOneAndInAGroup) {
  auto a = connectedSide();
  const int peer = peerDevice(a->acc.peer);
  const std::string chat = chatWith(a->acc.peer);

  // Peer to account: a first (pre-key) message, then ratchet messages.
  for (int i = 0; i < 3; ++i) {
    WAConsumerMessage m{WAContent{WAText{"chào " + std::to_string(i)}}};
    control(
        "POST", "/control/e2ee/messages",
        {{"from", a->acc.peer}, {"chat", chatWith(a->acc.user)}, {"body", e2ee::encodeBody(m)}});
  }
  // Events are kept in order of arrival, so got[i] can be matched with the i-th message sent.
  ASSERT_TRUE(a->rec.waitCount<WAMessageEvent>(3));
  auto got = a->rec.all<WAMessageEvent>();
  for (int i = 0; i < 3; ++i) {
    const auto& c = std::get<WAContent>(std::get<WAConsumerMessage>(got[i].body).payload);
    EXPECT_EQ(std::get<WAText>(c).text, "chào " + std::to_string(i));
    EXPECT_EQ(got[i].info.sender.user, std::to_string(a->acc.peer));
    // The peer has this one device, so its number must be on each of the three messages.
    EXPECT_EQ(got[i].info.sender.device, peer);
  }

  // Account to peer: decrypted by the peer's device as sent.
  WAConsumerMessage reply{WAContent{WAText{"đáp"}}};
  auto ts = a->wa->sendMessage(Context::background(), *parseWAAddress(chat), reply, "otid-1");
  ASSERT_TRUE(ts) << ts.error().text();
  EXPECT_GT(*ts, 0);
  // In a group of the account, the peer and a third person with two devices.
  auto third = sb_->newAccount("Người Thứ Ba");
  peerDevice(third.user);
  peerDevice(third.user);
  const int64_t group = control("POST", "/control/threads",
                                {{"participants", {a->acc.user, a->acc.peer, third.user}},
                                 {"type", 16},
                                 {"name", "Nhóm kín"}})["key"];
  const std::string gchat = std::to_string(group) + "@g.us";
  for (const char* text : {"một", "hai"}) {
    WAConsumerMessage g{WAContent{WAText{text}}};
    ASSERT_TRUE(a->wa->sendMessage(Context::background(), *parseWAAddress(gchat), g,
                                   std::string("g-") + text));
  }
  // Read without waiting, since the three sendMessage() calls have already returned success. Entry
  // 0 is the reply to the peer, 1 and 2 are the group messages.
  json sent = control("GET", "/control/e2ee/sent?user=" + std::to_string(a->acc.user))["sent"];
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0]["chat"], chat);
  EXPECT_EQ(sent[0]["id"], "otid-1");
  EXPECT_TRUE(sent[0]["errors"].empty()) << sent[0].dump();
  auto body = e2ee::decodeBody(sent[0]["body"].get<std::string>());
  ASSERT_TRUE(body);
  // Both messages are encoded and compared as bytes, which covers everything the encoding carries
  // and not just the text.
  EXPECT_EQ(e2ee::encodeBody(body->body), e2ee::encodeBody(reply));
  for (int i = 1; i < 3; ++i) {
    EXPECT_EQ(sent[i]["to"].size(), 3u) << sent[i].dump();  // the peer's and the third's two
    EXPECT_TRUE(sent[i]["errors"].empty()) << sent[i].dump();
    EXPECT_TRUE(sent[i].contains("body")) << sent[i].dump();
  }

  // A peer's group message: sender key handed over with the first, then reused.
  for (const char* text : {"ba", "bốn"}) {
    control("POST", "/control/e2ee/messages",
            {{"from", third.user},
             {"chat", gchat},
             {"body", e2ee::encodeBody(WAConsumerMessage{WAContent{WAText{text}}})}});
  }
  // Three one-to-one messages and two in the group make five, so got[4] is the second group
  // message, the one that relies on the sender key from the first.
  ASSERT_TRUE(a->rec.waitCount<WAMessageEvent>(5));
  got = a->rec.all<WAMessageEvent>();
  EXPECT_EQ(got[4].info.chat.text(), gchat);
  EXPECT_EQ(
      std::get<WAText>(std::get<WAContent>(std::get<WAConsumerMessage>(got[4].body).payload)).text,
      "bốn");

  // Read receipts reach the service with their sender.
  ASSERT_TRUE(a->wa->markRead(Context::background(), {"m1"}, 1'700'000'000'000,
                              *parseWAAddress(gchat), {std::to_string(third.user), 0, "msgr"}));
  json receipts =
      control("GET", "/control/e2ee/receipts?user=" + std::to_string(a->acc.user))["receipts"];
  ASSERT_EQ(receipts.size(), 1u);
  // The sender was given with device 0 and arrives as a plain user address, without a device part.
  EXPECT_EQ(receipts[0]["sender"], std::to_string(third.user) + "@msgr");
}

TEST_F(SecureClientTest, MediaTravelsEncryptedAndPathsStayOnTheCdn) {
  auto a = connectedSide();
  const std::string photo(5000, '\x7f');
  auto up = a->wa->upload(Context::background(), photo, kWAImageKeys);
  ASSERT_TRUE(up) << up.error().text();
  json uploads =
      control("GET", "/control/e2ee/uploads?user=" + std::to_string(a->acc.user))["uploads"];
  ASSERT_EQ(uploads.size(), 1u);
  // Padding fills up to the next multiple of 16, and a full block is added when the size already
  // is one. Here 5000 % 16 = 8, so 8 bytes are added to make 5008, and the 10-byte MAC makes 5018.
  EXPECT_EQ(uploads[0]["size"], photo.size() + 16 - photo.size() % 16 + 10) << "padded + MAC";
  WAIntegral integral{up->fileSha256, up->mediaKey, up->fileEncSha256, up->directPath, 1};
  auto back = a->wa->download(Context::background(), integral, kWAImageKeys);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, photo);
  // The wrong type's keys don't open it; a path off the CDN isn't asked for.
  EXPECT_FALSE(a->wa->download(Context::background(), integral, kWAVideoKeys));
  for (const char* bad : {"http://evil/x", "//evil/x", "/e2ee/../x", "/e2ee/m/1?x=1", "/a\\b",
                          "/e2ee/%2e%2e/x", "", "/"}) {
    // The other fields stay those of the upload that was just downloaded successfully, so the path
    // is the only thing wrong.
    integral.directPath = bad;
    auto r = a->wa->download(Context::background(), integral, kWAImageKeys);
    ASSERT_FALSE(r) << bad;
    // The exact text shows that the path check refused it, and not a request that went out and
    // failed.
    EXPECT_EQ(r.error().text(), "download: refused file path") << bad;
  }
  // A peer's file, put on the CDN by the sandbox.
  json file = control("POST", "/control/e2ee/media",
                      {{"data", base64Of("tệp của bạn")}, {"type", kWADocumentKeys}});
  // The service sends the key and both hashes as base64, but a WAIntegral takes raw bytes, so they
  // are decoded first.
  std::string key, sha, enc;
  base64Decode(file["media_key"].get<std::string>(), key);
  base64Decode(file["file_sha256"].get<std::string>(), sha);
  base64Decode(file["file_enc_sha256"].get<std::string>(), enc);
  auto peerFile =
      a->wa->download(Context::background(),
                      {sha, key, enc, file["direct_path"].get<std::string>(), 1}, kWADocumentKeys);
  ASSERT_TRUE(peerFile) << peerFile.error().text();
  EXPECT_EQ(*peerFile, "tệp của bạn");
}

TEST_F(SecureClientTest, TamperedAndHiddenMessagesAndTheDevicesLogout) {
  auto a = connectedSide();
  // The peer needs a device of its own before it can send anything encrypted.
  peerDevice(a->acc.peer);
  const std::string body = e2ee::encodeBody(WAConsumerMessage{WAContent{WAText{"x"}}});
  // The first message starts the session; the second is tampered with.
  control("POST", "/control/e2ee/messages",
          {{"from", a->acc.peer}, {"chat", chatWith(a->acc.user)}, {"body", body}});
  control("POST", "/control/e2ee/messages",
          {{"from", a->acc.peer},
           {"chat", chatWith(a->acc.user)},
           {"body", body},
           {"tamper", true},
           {"hide_fail", true}});
  ASSERT_TRUE(a->rec.waitCount<WAUndecryptableEvent>(1));
  // The first message was sent before the tampered one, so its event is already in, and a count of
  // exactly 1 shows that the tampered one was not delivered as a message as well.
  EXPECT_EQ(a->rec.all<WAMessageEvent>().size(), 1u);
  // Comes from "hide_fail" in the request: the flag has to reach the handler even though the body
  // couldn't be decrypted.
  EXPECT_TRUE(a->rec.all<WAUndecryptableEvent>()[0].hide);

  // The account's own reading, reported to this device. It comes as a receipt of type "read-self",
  // which tells it apart from a receipt by the peer.
  control("POST", "/control/e2ee/read_self",
          {{"user", a->acc.user}, {"chat", chatWith(a->acc.peer)}, {"ids", {"m1"}}});
  ASSERT_TRUE(a->rec.waitCount<WAReceiptEvent>(1));
  EXPECT_EQ(a->rec.all<WAReceiptEvent>()[0].type, "read-self");

  control("POST", "/control/e2ee/logout",
          {{"user", a->acc.user}, {"device", a->device->address.device}});
  ASSERT_TRUE(a->rec.waitCount<WALoggedOutEvent>(1));
  // The logout alone takes the client offline. The disconnect() after it runs on a client that is
  // already down and has to cope with that.
  EXPECT_FALSE(a->wa->isConnected());
  a->wa->disconnect();
  // What it sends now is refused for the removed device.
  auto r = a->wa->sendMessage(Context::background(), *parseWAAddress(chatWith(a->acc.peer)),
                              WAConsumerMessage{WAContent{WAText{"y"}}}, "late");
  EXPECT_FALSE(r);
}

}  // namespace
}  // namespace mx::test
