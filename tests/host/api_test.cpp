/*
 * Drives the HTTP API over loopback with a server started anew for each fixture test, then checks
 * the body helpers directly without one. A request passes the key check first, then the account is
 * chosen, then the route is matched, and the expected answers depend on that order. Most requests
 * go through one helper that also checks the content type and the final newline, so the tests
 * compare just status and JSON. The accounts "admin" and "n2" exist from the start, while "ghost"
 * is deliberately never created.
 */
#include "host/api.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "host/bridge.h"
#include "host/api_server.h"
#include "tests/support/served_api.h"

namespace mx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    served_ = std::make_unique<test::ServedApi>(std::vector<std::string>{"admin", "n2"});
    // A fatal failure here keeps the test body from running, so no test talks to a server that did
    // not start.
    ASSERT_TRUE(served_->ok());
    cli_ = std::make_unique<httplib::Client>("127.0.0.1", served_->port());
  }
  void TearDown() override {
    // The client goes first, closing its connection while the server still exists.
    cli_.reset();
    served_.reset();
  }

  std::pair<int, json> call(const std::string& method, const std::string& path,
                            const std::string& body = "", const std::string& key = "secret") {
    auto a = served_->call(method, path, {}, body, key);
    // Status 0 with a null body stands for no answer at all; the header and newline checks would
    // have nothing to look at.
    if (!a.status) return {0, nullptr};
    EXPECT_EQ(a.contentType, "application/json; charset=utf-8");
    EXPECT_EQ(a.body.back(), '\n');
    return {a.status, a.json()};
  }

  std::unique_ptr<test::ServedApi> served_;
  std::unique_ptr<httplib::Client> cli_;
};

TEST_F(ApiTest, EveryRouteNeedsTheExactKey) {
  // The keys are empty, wrong in case, one character short and one too long, so neither a prefix
  // match nor a case-insensitive one would pass.
  for (const char* key : {"", "Secret", "secre", "secrets"}) {
    // "/nope" is no route, yet it gives 403 rather than 404: without the key a caller can't learn
    // which routes exist.
    for (const char* path : {"/all", "/status", "/nope"}) {
      auto [status, body] = call("GET", path, "", key);
      EXPECT_EQ(status, 403) << key << path;
      EXPECT_EQ(body, json({{"error", "forbidden"}}));
    }
    EXPECT_EQ(call("POST", "/key", "{}", key).first, 403);
  }
}

TEST_F(ApiTest, StatusOfExistingAndMissingAccounts) {
  auto [st, body] = call("GET", "/status");
  EXPECT_EQ(st, 200);
  EXPECT_EQ(body, json({{"state", "paused"},
                        {"error", nullptr},
                        {"open_url", ""},
                        {"need_login", false},
                        {"me", {{"id", ""}, {"name", ""}, {"avatar", ""}}},
                        {"has_creds", false},
                        {"e2ee", false}}));
  // Asking about an unknown account is not an error: it reads as logged out, with a shorter "me"
  // that has no avatar, and the question creates no directory.
  auto [st2, missing] = call("GET", "/status?acc=ghost");
  EXPECT_EQ(st2, 200);
  EXPECT_EQ(missing, json({{"error", nullptr},
                           {"state", "logged_out"},
                           {"me", {{"id", ""}, {"name", ""}}},
                           {"has_creds", false}}));
  EXPECT_FALSE(fs::exists(served_->dataDir() / "acc" / "ghost"));
}

TEST_F(ApiTest, AccountSelectionAndRouting) {
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    int status;
    json answer;
  };
  const json notFound = {{"error", "not found"}};
  const json noNick = {{"error", "Không tìm thấy nick Messenger"}};
  // The account comes from the query, then the body, then defaults to "admin". An answer with
  // has_creds shows that the missing "ghost" was selected. For unmatched routes a missing account
  // is reported before the route, so POST /status gives "not found" for "admin" but the account
  // error for "ghost".
  const Case cases[] = {
      {"POST", "/key", "", 200, {{"ok", true}}},                           // admin by default
      {"POST", "/key?acc=n2", R"({"acc":"ghost"})", 200, {{"ok", true}}},  // query wins
      {"POST", "/key", R"({"acc":"ghost"})", 200, {{"ok", true}, {"has_creds", false}}},
      {"POST", "/key?acc=a-b", "", 400, {{"error", "Nick không hợp lệ"}}},
      {"POST", "/key", R"({"acc":"x y"})", 400, {{"error", "Nick không hợp lệ"}}},
      {"POST", "/status", "", 404, notFound},
      {"POST", "/status?acc=ghost", "", 404, noNick},
      {"GET", "/dialogs?acc=ghost", "", 200, json::array()},
      {"GET", "/unknown", "", 404, notFound},
      {"GET", "/unknown?acc=ghost", "", 404, noNick},
  };
  for (const auto& c : cases) {
    auto [st, body] = call(c.method, c.path, c.body);
    EXPECT_EQ(st, c.status) << c.method << " " << c.path;
    EXPECT_EQ(body, c.answer) << c.method << " " << c.path;
  }
}

TEST_F(ApiTest, AllListsEveryAccount) {
  auto [st, body] = call("GET", "/all");
  EXPECT_EQ(st, 200);
  EXPECT_EQ(body, json({{"admin", {{"state", "paused"}, {"name", ""}, {"error", nullptr}}},
                        {"n2", {{"state", "paused"}, {"name", ""}, {"error", nullptr}}}}));
}

TEST_F(ApiTest, MineMatchesIdAndSubAccounts) {
  // Near misses: "1234" and "123s" begin with the uid but lack the underscore that sets off a
  // sub-account, so a bare prefix test would wrongly list them.
  for (const char* id : {"123", "123_s1", "1234", "123s"}) served_->bridge().get(id, true);
  auto [st, body] = call("POST", "/mine?uid=123");
  EXPECT_EQ(st, 200);
  std::vector<std::string> keys;
  // The JSON object iterates in key order, so the list needs no sorting before it is compared.
  for (auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"123", "123_s1"}));
  // An invalid uid gives an empty object, not an error.
  EXPECT_EQ(call("GET", "/mine?uid=a-b").second, json::object());
}

TEST_F(ApiTest, OversizedOrMalformedBodiesCountAsEmpty) {
  // The shift makes 2,097,152 padding characters, in JSON that is otherwise well formed.
  std::string big = R"({"acc":"n2","pad":")" + std::string(2u << 20, 'x') + "\"}";
  // Over the limit: the body is ignored, so "admin" is selected and exists.
  EXPECT_EQ(call("POST", "/key", big).second, json({{"ok", true}}));
  EXPECT_EQ(call("POST", "/key", "not json").second, json({{"ok", true}}));
  // An array holding the same words is no object, so "ghost" is not selected; if it were,
  // has_creds would appear in the answer.
  EXPECT_EQ(call("POST", "/key", R"(["acc","ghost"])").second, json({{"ok", true}}));
}

TEST_F(ApiTest, HostileBodiesNeverHurtTheService) {
  std::string deep =
      R"({"acc":"n2","x":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
  EXPECT_EQ(call("POST", "/key", deep).second, json({{"ok", true}}));  // refused: reads as {}
  // Moderate nesting is still read: 100 levels pass, and has_creds in the answer proves that acc
  // was taken from this body.
  std::string fine = R"({"acc":"ghost","x":)" + std::string(100, '[') + std::string(100, ']') + "}";
  EXPECT_EQ(call("POST", "/key", fine).second, json({{"ok", true}, {"has_creds", false}}));

  httplib::MultipartFormDataItems form = {{"acc", "ghost", "", ""}};
  // Sent through the raw client because call() takes a plain string body; with no key header the
  // form is refused like any other request.
  auto refused = cli_->Post("/key", httplib::Headers{}, form);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(json::parse(refused->body), json({{"error", "forbidden"}}));
  auto ok = cli_->Post("/key", httplib::Headers{{"X-Internal-Key", "secret"}}, form);
  ASSERT_TRUE(ok);
  EXPECT_EQ(json::parse(ok->body), json({{"ok", true}}));  // not JSON: no acc, so "admin"
  EXPECT_EQ(call("GET", "/status").first, 200);            // and the server is still there
}

TEST(ApiStr, BodyValuesAsText) {
  json body = json::parse(R"({"s":"x","i":1080,"f":2.5,"neg":-3,"b":true,"n":null,"o":{}})");
  const std::pair<const char*, const char*> cases[] = {{"s", "x"},    {"i", "1080"},  {"f", "2.5"},
                                                       {"neg", "-3"}, {"b", ""},      {"n", ""},
                                                       {"o", ""},     {"missing", ""}};
  for (auto [k, want] : cases) EXPECT_EQ(str(body, k), want) << k;
  // A body that is no object gives empty text instead of throwing.
  EXPECT_EQ(str(json::parse("1e21"), "x"), "");
  // Large whole numbers are written out in full, without an exponent, so 1e21 becomes a 1 and 21
  // zeros.
  EXPECT_EQ(str(json::parse(R"({"big":1e21})"), "big"), "1000000000000000000000");
}

TEST(ApiBody, DecodedAsTheJsonObjectItHolds) {
  struct Case {
    const char* raw;
    const char* want;  // the decoded body, as JSON text
  };
  // A repeated key keeps its last value. The largest unsigned 64-bit integer stays exact, while a
  // longer one becomes a double and loses digits. Text after the object voids all of it, not just
  // the tail.
  const Case cases[] = {
      {R"({"key":"fb:1","w":1080,"f":2.5,"neg":-3,"ok":true,"n":null,"l":[1,"a"]})",
       R"({"key":"fb:1","w":1080,"f":2.5,"neg":-3,"ok":true,"n":null,"l":[1,"a"]})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"({"u":18446744073709551615,"big":123456789012345678901234567890})",
       R"({"u":18446744073709551615,"big":1.2345678901234568e29})"},
      {R"({"t":"Đà Nẵng \u00e9 \ud83d\ude02"})", R"({"t":"Đà Nẵng é 😂"})"},
      {"", "{}"},
      {"[1,2]", "{}"},
      {"\"x\"", "{}"},
      {"{\"t\":\"\xff\"}", "{}"},  // invalid UTF-8
      {R"({"a":1} trailing)", "{}"},
      {R"({"a":)", "{}"},
  };
  for (const auto& c : cases) {
    // Both sides are compared as parsed JSON, so spacing and key order don't matter.
    EXPECT_EQ(decodeBody(c.raw, false), json::parse(c.want)) << c.raw;
  }
  const json body = decodeBody(R"({"w":1080,"h":"1080"})", false);
  // A number and its quoted form read as the same text, so callers may send either.
  EXPECT_EQ(str(body, "w"), str(body, "h"));
}

}  // namespace
}  // namespace mx
