// Instagram media end to end over HTTPS: mxsandbox serves its media CDN with a certificate of a
// throw-away authority, and mxbridge, trusting that authority for its media downloads only and
// routing the CDN's names to loopback, serves photos and videos once downloaded from its cache,
// and answers each misbehaving CDN answer with its message, caching nothing; a purge while a
// download is under way leaves no entry behind.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "base/base64.h"
#include "base/mime_sniff.h"
#include "messenger/media_cache.h"
#include "tests/support/eventually.h"
#include "tests/support/harness.h"

namespace mx::test {
namespace {

using nlohmann::json;

// The HTTPS port mxsandbox printed.
int cdnPortOf(SandboxProcess& sb) {
  // Reads the port out of what the sandbox has written to stderr so far. The result is 0 when the
  // line isn't there, which SetUp turns into a failure showing the whole stderr.
  std::smatch m;
  const std::string err = sb.process().stderrText();
  static const std::regex re("media CDN over HTTPS on port ([0-9]+)");
  return std::regex_search(err, m, re) ? std::stoi(m[1]) : 0;
}

std::map<std::string, std::string> mediaEnv(SandboxProcess& sb, const TempDir& dir) {
  return {{"MX_PLATFORM", "instagram"},
          {"MX_TEST_CA_FILE", (dir.path() / "ca.pem").string()},
          {"MX_TEST_HOST_ROUTES", "*.cdninstagram.com=127.0.0.1:" + std::to_string(cdnPortOf(sb))}};
}

// Each test gets its own sandbox, bridge and authority, with one chat between the account's user
// and a peer. Tests put a message into that chat with deliver, ask the bridge for its media by
// message id, and then look on disk for the cached file.
class InstagramMediaE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sandbox.ok()) << sandbox.process().stderrText();
    ASSERT_NE(cdnPortOf(sandbox), 0) << sandbox.process().stderrText();
    ASSERT_TRUE(bridge.ok());
    me = post("/control/ig/users", {{"full_name", "Người Xem Ảnh"}});
    peer = post("/control/ig/users", {{"full_name", "Người Gửi Ảnh"}});
    thread =
        post("/control/ig/threads", {{"participants", {me["user_id"], peer["user_id"]}}})["id"];
    ASSERT_EQ(
        bridge.call("POST", "/login?acc=me", json{{"cookies", me["cookie_map"]}}.dump()).status,
        200);
    ASSERT_TRUE(eventually(
        [&] { return bridge.call("GET", "/status?acc=me").json()["state"] == "connected"; }));
  }
  json post(const std::string& path, const json& body) {
    return sandbox.control("POST", path, body).json();
  }
  // A message of the peer's, once the account stored it; its id.
  std::string deliver(json fields) {
    // The parameter is a copy, so the chat and sender are added without changing the test's case
    // table.
    fields["thread"] = thread;
    fields["from"] = peer["user_id"];
    std::string id = post("/control/ig/messages", fields)["id"];
    // Polls until the bridge lists the message, since media is looked up by message id and asking
    // too early would find nothing. The id is returned even when the wait times out.
    eventually([&] {
      json page = bridge.call("GET", "/messages?acc=me&limit=50&key=ig:" + thread).json();
      for (const auto& m : page) {
        if (m["id"] == id) return true;
      }
      return false;
    });
    return id;
  }
  HttpAnswer media(const std::string& id) {
    return bridge.call("GET", "/media?acc=me&key=ig:" + thread + "&id=" + id);
  }
  bool cached(const std::string& id) {
    // Looks into the bridge's data directory rather than asking over HTTP, so the check itself
    // can't trigger a download.
    return std::filesystem::exists(bridge.dataDir() / "acc" / "me" / "media" / mediaCacheName(id));
  }

  // Declaration order matters here: members are built top to bottom, the sandbox is told to use a
  // file in this directory, and mediaEnv reads the running sandbox's port while the bridge is
  // being built. Destruction runs the other way, so the bridge goes first and the directory last.
  TempDir caDir;
  SandboxProcess sandbox{
      "none", {"--ig-https-port", "0", "--ig-ca-file", (caDir.path() / "ca.pem").string()}};
  EventSink sink;
  BridgeProcess bridge{sandbox, sink, mediaEnv(sandbox, caDir)};
  json me, peer;
  std::string thread;
};

TEST_F(InstagramMediaE2E, PhotosAndVideosComeOnceFromTheCdn) {
  struct Case {
    const char* name;
    json fields;
    std::string mime;
  };
  const std::vector<Case> cases = {
      {"photo", {{"kind", "image"}}, "image/jpeg"},
      {"video, not its preview", {{"kind", "video"}}, "video/mp4"},
      {"host in capitals with the port",
       {{"kind", "image"}, {"url", "https://SCONTENT-X.CDNINSTAGRAM.COM:443/v/t51/caps.jpg"}},
       "image/jpeg"},
  };
  for (const auto& c : cases) {
    const std::string id = deliver(c.fields);
    auto a = media(id);
    ASSERT_EQ(a.status, 200) << c.name << ": " << a.body;
    EXPECT_EQ(a.json()["mime"], c.mime) << c.name;
    std::string bytes;
    base64Decode(a.json()["b64"].get<std::string>(), bytes);
    EXPECT_EQ(sniffMime(bytes), c.mime) << c.name;
    // Written after the answer, on a task of the account's.
    EXPECT_TRUE(eventually([&] { return cached(id); })) << c.name;
  }
}

TEST_F(InstagramMediaE2E, RefusedLinksAndMisbehavingAnswers) {
  const std::string cdn = "https://scontent.cdninstagram.com";
  struct Case {
    const char* name;
    json fields;
    std::string error;  // a prefix of the answer's error
  };
  // The first four links are on the CDN and fail while being fetched, so their errors speak of a
  // failed download. The other four must get the plain "no picture" answer: wrong scheme, no
  // subdomain, a host that merely begins with the CDN's domain, and a message kind that isn't a
  // picture or video.
  const std::vector<Case> cases = {
      {"expired link",
       {{"kind", "image"}, {"url", cdn + "/special/403"}},
       "Không tải được ảnh (mã 403), link có thể đã hết hạn"},
      {"redirect not followed",
       {{"kind", "image"}, {"url", cdn + "/special/redirect"}},
       "Không tải được ảnh (mã 302), link có thể đã hết hạn"},
      {"over 80 MiB", {{"kind", "image"}, {"url", cdn + "/special/huge"}}, "Không tải được ảnh: "},
      {"cut short",
       {{"kind", "image"}, {"url", cdn + "/special/truncated"}},
       "Không tải được ảnh: "},
      {"http",
       {{"kind", "image"}, {"url", "http://scontent.cdninstagram.com/v/a.jpg"}},
       "Không có ảnh"},
      {"bare domain",
       {{"kind", "image"}, {"url", "https://cdninstagram.com/v/a.jpg"}},
       "Không có ảnh"},
      {"another host",
       {{"kind", "image"}, {"url", "https://cdninstagram.com.evil.test/a.jpg"}},
       "Không có ảnh"},
      {"voice message", {{"kind", "audio"}}, "Không có ảnh"},
  };
  for (const auto& c : cases) {
    const std::string id = deliver(c.fields);
    auto a = media(id);
    EXPECT_EQ(a.status, 404) << c.name << ": " << a.body;
    // rfind starting at 0 can match only at the beginning, so this is a prefix test. The prefix
    // "Không tải được ảnh: " accepts whatever reason follows the colon, but not the "(mã 403)"
    // form, which has no colon there.
    EXPECT_EQ(a.json().value("error", "").rfind(c.error, 0), 0u) << c.name << ": " << a.body;
    EXPECT_FALSE(cached(id)) << c.name;
  }
  EXPECT_EQ(media("no-such-message").json()["error"], "Không có ảnh");
}

// A download still under way when the account is purged: whatever it answers, it leaves no
// cache entry behind, which would bring back the deleted directory.
TEST_F(InstagramMediaE2E, APurgeDuringADownloadLeavesNoDirectoryBehind) {
  const std::string id = deliver(
      {{"kind", "image"}, {"url", "https://scontent.cdninstagram.com/special/slow?ms=1500"}});
  std::thread fetch([&] { media(id); });
  // Gives the download time to start; should the purge come first, the fetch finds no account
  // and the directory stays gone all the same.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(bridge.call("POST", "/logout?acc=me", json{{"purge", true}}.dump()).status, 200);
  fetch.join();
  EXPECT_FALSE(std::filesystem::exists(bridge.dataDir() / "acc" / "me"));
}

}  // namespace
}  // namespace mx::test
