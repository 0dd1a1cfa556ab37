// GET /media over real loopback HTTP on a small store: the answer's exact text for a cached
// entry, large binary media intact through Base64, and the error answers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "account/account.h"
#include "base/base64.h"
#include "host/bridge.h"
#include "store/store.h"
#include "tests/support/served_api.h"

namespace mx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class MediaRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    served = std::make_unique<test::ServedApi>(std::vector<std::string>{"admin"});
    ASSERT_TRUE(served->ok());
    admin = served->bridge().get("admin", false);
    ASSERT_TRUE(admin);
  }

  // A message "m" of chat t1 whose media reference has this type, its bytes in the cache.
  void cached(const std::string& mime, const std::string& bytes) {
    {
      Store& st = admin->store();
      MutexLock l(st.mu);
      Msg m;
      m.setId("m");
      m.Date = 10;
      m.E2EE = true;
      const WAMedia ref{"image", mime, "integral"};
      m.setMedia(&ref);
      st.thread("t1").Msgs = {m};
    }
    fs::create_directories(admin->dir / "media");
    std::ofstream(admin->dir / "media" / "6d", std::ios::binary) << bytes;
  }

  std::pair<int, std::string> get(const test::QueryParams& params) {
    auto a = served->call("GET", "/media", params, "");
    return {a.status, a.body};
  }

  std::unique_ptr<test::ServedApi> served;
  std::shared_ptr<Account> admin;
};

TEST_F(MediaRouteTest, ACachedEntryIsAnsweredAsTypeAndBase64) {
  struct Case {
    std::string mime;
    std::string bytes;
    std::string body;
  } cases[] = {
      {"image/jpeg", "\xFF\xD8\xFF", "{\"b64\":\"/9j/\",\"mime\":\"image/jpeg\"}\n"},
      {"image/png", "ab", "{\"b64\":\"YWI=\",\"mime\":\"image/png\"}\n"},
      // The type comes from the service: escaped as every answer escapes text.
      {"x/<a&b>", "a", "{\"b64\":\"YQ==\",\"mime\":\"x/\\u003ca\\u0026b\\u003e\"}\n"},
  };
  for (const auto& c : cases) {
    cached(c.mime, c.bytes);
    EXPECT_EQ(get({{"key", "fb:t1"}, {"id", "m"}}), std::make_pair(200, c.body)) << c.mime;
  }
}

TEST_F(MediaRouteTest, LargeBinaryMediaArrivesIntact) {
  std::string bytes(3 * 1024 * 1024 + 1, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) >> 3);
  cached("video/mp4", bytes);
  auto [status, body] = get({{"key", "fb:t1"}, {"id", "m"}});
  ASSERT_EQ(status, 200);
  json answer = json::parse(body, nullptr, false);
  ASSERT_TRUE(answer.is_object());
  EXPECT_EQ(answer["mime"], "video/mp4");
  std::string decoded;
  ASSERT_TRUE(base64Decode(answer["b64"].get<std::string>(), decoded));
  EXPECT_TRUE(decoded == bytes);  // not EXPECT_EQ: a failure would print megabytes
}

TEST_F(MediaRouteTest, ErrorAnswers) {
  cached("image/jpeg", "bytes");
  const std::string kBadKey = "Mã cuộc trò chuyện không hợp lệ";
  struct Case {
    test::QueryParams params;
    int status;
    std::string error;
  } cases[] = {
      {{{"id", "m"}}, 400, kBadKey},
      {{{"key", "ig:t1"}, {"id", "m"}}, 400, kBadKey},
      {{{"key", "fb:"}, {"id", "m"}}, 400, kBadKey},
      {{{"key", "fb:t2"}, {"id", "m"}}, 404, "Không có ảnh"},
      {{{"key", "fb:t1"}, {"id", "other"}}, 404, "Không có ảnh"},
      {{{"key", "fb:t1"}}, 404, "Không có ảnh"},
  };
  for (const auto& c : cases) {
    auto [status, body] = get(c.params);
    EXPECT_EQ(status, c.status) << body;
    EXPECT_EQ(json::parse(body, nullptr, false), (json{{"error", c.error}})) << body;
  }
  // Without its entry the media must be downloaded, and no E2EE client exists here.
  fs::remove(admin->dir / "media" / "6d");
  auto [status, body] = get({{"key", "fb:t1"}, {"id", "m"}});
  EXPECT_EQ(status, 404);
  EXPECT_EQ(json::parse(body, nullptr, false),
            (json{{"error", "Không tải được ảnh: chưa kết nối E2EE"}}));
}

}  // namespace
}  // namespace mx
