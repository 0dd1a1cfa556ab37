// The send routes' own answers over loopback HTTP: what they refuse before any send, and a
// send's failure passed on as 502.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "host/api.h"
#include "tests/support/served_api.h"

namespace mx {
namespace {

using nlohmann::json;

// The server has the account "admin" with no chats and no client, so a send that passes the
// route's checks fails at finding the chat.
class SendRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(served.ok()); }

  std::pair<int, json> post(const std::string& path, const std::string& body) {
    return served.post(path, body);
  }

  test::ServedApi served{std::vector<std::string>{"admin"}};
};

// The status tells where a request stopped: 400 means the route refused it, 502 that the send was
// tried and failed. The 502 cases therefore also prove that their input passed the checks.
TEST_F(SendRoutesTest, RefusalsAndFailures) {
  const std::string png = "iVBORw0KGgo=";  // the PNG signature
  // Two MiB of 'A' is valid Base64 by itself, and the JSON around it takes the body over the
  // limit. Only the size can be the cause, and the answer names the key because an empty body has
  // none.
  const std::string huge(2 * 1024 * 1024, 'A');
  struct Case {
    const char* name;
    const char* path;
    std::string body;
    int status;
    const char* error;
  };
  // The blank text includes U+3000, a space outside ASCII. The unpadded file is the PNG signature
  // without its final "=", so strict padding is the one thing that case tests.
  const Case cases[] = {
      {"bad key", "/send", R"({"key":"ig:1","text":"alo"})", 400,
       "Mã cuộc trò chuyện không hợp lệ"},
      {"blank text", "/send", R"({"key":"fb:1","text":" \n\t \u3000"})", 400, "Tin nhắn trống"},
      {"no text", "/send", R"({"key":"fb:1"})", 400, "Tin nhắn trống"},
      {"unknown chat", "/send", R"({"key":"fb:1","text":"alo"})", 502,
       "Không tìm thấy cuộc trò chuyện"},
      {"file key", "/send_photo", R"({"key":"fb","file_b64":")" + png + "\"}", 400,
       "Mã cuộc trò chuyện không hợp lệ"},
      {"no file", "/send_photo", R"({"key":"fb:1"})", 400, "Tệp gửi lên bị lỗi"},
      {"file not Base64", "/send_photo", R"({"key":"fb:1","file_b64":"iVBOR*w0"})", 400,
       "Tệp gửi lên bị lỗi"},
      {"file without padding", "/send_photo", R"({"key":"fb:1","file_b64":"iVBORw0KGgo"})", 400,
       "Tệp gửi lên bị lỗi"},
      {"bad thumbnail is no reason to refuse", "/send_photo",
       R"({"key":"fb:1","file_b64":")" + png + R"(","thumb_b64":"%%","width":"1080"})", 502,
       "Không tìm thấy cuộc trò chuyện"},
      // A body over the limit reads as an empty one.
      {"body over 2 MiB", "/send_photo", R"({"key":"fb:1","file_b64":")" + huge + "\"}", 400,
       "Mã cuộc trò chuyện không hợp lệ"},
  };
  for (const auto& c : cases) {
    auto [status, body] = post(c.path, c.body);
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(body, json({{"error", c.error}})) << c.name;
  }
}

}  // namespace
}  // namespace mx
