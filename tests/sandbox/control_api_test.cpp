// The control API refuses input that does not fit instead of converting it or overflowing.
#include <gtest/gtest.h>

#include <limits>
#include <map>

#include "tests/support/harness.h"

namespace mx::test {
namespace {

using nlohmann::json;

// 2^63-1, or 9223372036854775807. It still fits the id type, but adding one to it does not, which
// is what LargestUserIdDoesNotOverflow is built on.
constexpr int64_t kMaxId = std::numeric_limits<int64_t>::max();
// 18446744073709551615, kept unsigned so that the JSON body carries it as written. Converted to
// int64_t it would become -1, so code that converts before checking would see a different number
// from the one sent.
constexpr uint64_t kTwoTo64Minus1 = std::numeric_limits<uint64_t>::max();

// Runs a table of bad requests against one sandbox. Each must come back as status 400 with an
// error text that names the fault, and a copy of the world taken before the table must equal the
// one read after it.
TEST(SandboxControlApi, RefusesIdsAndValuesThatDoNotFit) {
  SandboxProcess sb("none");
  ASSERT_TRUE(sb.ok()) << sb.process().stderrText();
  auto acc = sb.newAccount();
  ASSERT_NE(acc.thread, 0);
  // Gives the "duplicate message id" row an id that is already taken.
  ASSERT_EQ(sb.control("POST", "/control/messages",
                       {{"thread", acc.thread}, {"from", acc.peer}, {"id", "mid.given"}})
                .status,
            200);
  // Must stay after the set-up above and before the table. The new account and mid.given belong in
  // the copy, and any valid change made later would break the final comparison.
  const json before = sb.control("GET", "/control/world").json();

  struct Case {
    const char* what;
    const char* method;
    std::string path;
    // Null for the GET rows, which carry the bad value in the query string of the path instead.
    json body;
    const char* errorHas;  // part of the error text that names the fault
  };
  // The braces decide the JSON shape. A list of pairs that start with a string becomes an object
  // and other lists become arrays, so {{"kind", "photo"}} is one object where a list is expected,
  // while {{{"url", "x"}}} is a list holding one object. Rows with a wrong value keep the rest of
  // the request valid, so that the error can be about that value. The count int64_t{1} << 32 is
  // 4294967296, whose low 32 bits are zero: cut down to a 32-bit int it would pass as 0.
  const Case cases[] = {
      {"fractional user id", "POST", "/control/users", {{"name", "x"}, {"id", 1.5}}, "\"id\""},
      {"user id 2^64-1",
       "POST",
       "/control/users",
       {{"name", "x"}, {"id", kTwoTo64Minus1}},
       "\"id\""},
      {"negative user id", "POST", "/control/users", {{"name", "x"}, {"id", -5}}, "\"id\""},
      {"';' in xs",
       "POST",
       "/control/users",
       {{"name", "x"}, {"xs", "a;c_user=1"}},
       "cookie value"},
      {"space in datr", "POST", "/control/users", {{"name", "x"}, {"datr", "a b"}}, "cookie value"},
      {"';' in a rotated xs",
       "POST",
       "/control/cookies",
       {{"user", acc.user}, {"xs", "n;x=1"}},
       "cookie value"},
      {"contact id 2^64-1",
       "POST",
       "/control/contacts",
       {{"user", acc.user}, {"contact", kTwoTo64Minus1}},
       "\"contact\""},
      {"negative thread key",
       "POST",
       "/control/threads",
       {{"key", -7}, {"participants", {acc.user, acc.peer}}},
       "\"key\""},
      {"user listed twice",
       "POST",
       "/control/threads",
       {{"type", 2}, {"participants", {acc.user, acc.peer, acc.user}}},
       "listed twice"},
      {"fractional participant",
       "POST",
       "/control/threads",
       {{"type", 2}, {"participants", {acc.user, 1.5}}},
       "participant"},
      {"fractional thread type",
       "POST",
       "/control/threads",
       {{"type", 1.5}, {"participants", {acc.user, acc.peer}}},
       "\"type\""},
      {"duplicate message id",
       "POST",
       "/control/messages",
       {{"thread", acc.thread}, {"from", acc.peer}, {"id", "mid.given"}},
       "already used"},
      {"fractional thread",
       "POST",
       "/control/messages",
       {{"thread", 1.5}, {"from", acc.peer}},
       "\"thread\""},
      {"sender 2^64-1",
       "POST",
       "/control/messages",
       {{"thread", acc.thread}, {"from", kTwoTo64Minus1}},
       "\"from\""},
      {"unknown message kind",
       "POST",
       "/control/messages",
       {{"thread", acc.thread}, {"from", acc.peer}, {"kind", "hologram"}},
       "hologram"},
      {"ephemeral sticker",
       "POST",
       "/control/messages",
       {{"thread", acc.thread}, {"from", acc.peer}, {"kind", "sticker"}, {"ephemeral", true}},
       "ephemeral"},
      {"ephemeral as text",
       "POST",
       "/control/messages",
       {{"thread", acc.thread}, {"from", acc.peer}, {"kind", "photo"}, {"ephemeral", "yes"}},
       "ephemeral"},
      {"blob without its type",
       "POST",
       "/control/messages",
       {{"thread", acc.thread}, {"from", acc.peer}, {"kind", "blob"}},
       "blob_type"},
      {"fractional blob type",
       "POST",
       "/control/messages",
       {{"thread", acc.thread}, {"from", acc.peer}, {"kind", "blob"}, {"blob_type", 2.5}},
       "blob_type"},
      {"attachments not a list",
       "POST",
       "/control/messages",
       {{"thread", acc.thread}, {"from", acc.peer}, {"attachments", {{"kind", "photo"}}}},
       "attachments"},
      {"attachment without kind",
       "POST",
       "/control/messages",
       {{"thread", acc.thread}, {"from", acc.peer}, {"attachments", {{{"url", "x"}}}}},
       "kind"},
      {"attachment url as number",
       "POST",
       "/control/messages",
       {{"thread", acc.thread},
        {"from", acc.peer},
        {"attachments", {{{"kind", "photo"}, {"url", 5}}}}},
       "\"url\""},
      {"too many attachments",
       "POST",
       "/control/messages",
       {{"thread", acc.thread},
        {"from", acc.peer},
        {"attachments", json(std::vector<json>(21, {{"kind", "photo"}}))}},
       "at most"},
      {"read mark form as number",
       "POST",
       "/control/read",
       {{"thread", acc.thread}, {"user", acc.user}, {"v2", 1}},
       "\"v2\""},
      {"profile with nothing to change", "POST", "/control/profile", {{"user", acc.user}}, "name"},
      {"profile of nobody",
       "POST",
       "/control/profile",
       {{"user", 999'999'999}, {"name", "x"}},
       "unknown"},
      {"profile name as number",
       "POST",
       "/control/profile",
       {{"user", acc.user}, {"name", 5}},
       "\"name\""},
      {"fractional timestamp",
       "POST",
       "/control/messages",
       {{"thread", acc.thread}, {"from", acc.peer}, {"timestamp_ms", 1.5}},
       "timestamp_ms"},
      {"negative watermark",
       "POST",
       "/control/read",
       {{"thread", acc.thread}, {"user", acc.user}, {"watermark_ms", -1}},
       "watermark_ms"},
      {"negative secure id",
       "POST",
       "/control/hybrid",
       {{"thread", acc.thread}, {"secure_id", -1}},
       "secure_id"},
      {"fractional fault count",
       "POST",
       "/control/faults",
       {{"op", "inbox"}, {"kind", "error"}, {"count", 1.5}},
       "\"count\""},
      {"fault count past int",
       "POST",
       "/control/faults",
       {{"op", "inbox"}, {"kind", "error"}, {"count", int64_t{1} << 32}},
       "count"},
      {"negative fault user",
       "POST",
       "/control/faults",
       {{"op", "inbox"}, {"kind", "error"}, {"user", -1}},
       "\"user\""},
      {"fractional user parameter", "GET", "/control/tasks?user=1.5", nullptr, "user"},
      {"user parameter 2^64-1", "GET", "/control/live?user=18446744073709551615", nullptr, "user"},
  };
  for (const auto& c : cases) {
    // All rows go to the same process, so a row that did change something could disturb the ones
    // after it. The checks below do not stop the loop, and c.what tells which row failed.
    auto a = sb.control(c.method, c.path, c.body);
    EXPECT_EQ(a.status, 400) << c.what << ": " << a.body;
    json j = a.json();
    // A discarded value is how nlohmann::json marks text that did not parse. Testing for it and
    // for the string type first turns an odd answer into a failed check instead of an exception
    // from get below.
    bool hasText = !j.is_discarded() && j.contains("error") && j["error"].is_string();
    EXPECT_TRUE(hasText) << c.what << ": " << a.body;
    if (hasText) {
      // The status alone would also accept a refusal for some other reason. The quotes inside
      // parts such as "\"id\"" demand the quoted field name, not just those letters somewhere in
      // the text.
      EXPECT_NE(j["error"].get<std::string>().find(c.errorHas), std::string::npos)
          << c.what << ": " << a.body;
    }
  }
  // Refused means refused: nothing of any of them reached the world.
  EXPECT_EQ(sb.control("GET", "/control/world").json(), before);
  // The process must also stop with result 0 after all the refusals; its stderr is shown if it
  // does not.
  EXPECT_EQ(stopProcess(sb.process()), 0) << sb.process().stderrText();
}

// Bodies nested too deep for the sandbox to copy or print are refused, on every kind of route,
// and the sandbox goes on serving; nesting well within the limit is accepted.
TEST(SandboxControlApi, BodiesNestedTooDeepAreRefused) {
  // Started with "demo", not "none": two of the routes below act as user 5000000001, whom this
  // test does not create itself. The new account serves the third route.
  SandboxProcess sb("demo");
  ASSERT_TRUE(sb.ok()) << sb.process().stderrText();
  auto acc = sb.newAccount();
  std::string cookies;
  // Builds one Cookie header value of the form "a=1; b=2; ", with the last separator left in
  // place.
  for (const auto& [k, v] : acc.cookies) cookies += k + "=" + v + "; ";
  // nested(3) is "[[[]]]". The brackets match at any depth, so the body stays valid JSON and a
  // refusal can be about its depth and not its syntax.
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // One route, with the body split around the place where the nested value goes. Prefix, value and
  // suffix together must form complete JSON, for example
  // {"user":5000000001,"kind":"deep","x":[[]]}.
  struct Case {
    const char* path;
    std::string prefix;  // the body around the nested value
    std::string suffix;
    std::map<std::string, std::string> headers;
  };
  // Three kinds of route, each with its own way in: the control route takes no headers, while the
  // other two need the cookies of a user who is logged in.
  const Case cases[] = {
      {"/control/ig/updates", R"({"user":5000000001,"kind":"deep","x":)", "}", {}},
      {"/ig/graphql",
       R"({"doc":"IGDThreadDetailQuery","variables":{"thread_id":"none","x":)",
       "}}",
       {{"Cookie",
         "csrftoken=democsrfsandbox; ds_user_id=5000000001; sessionid=5000000001%3Ademo%3A27"}}},
      {"/msgr/tasks",
       R"({"tasks":[{"type":"get_contact","contact_id":1,"x":)",
       "}]}",
       {{"Cookie", cookies}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // 200'000 levels make 400'000 characters of brackets. A sandbox that ran out of stack on them
    // would give no 400 here and would fail the calls that follow as well.
    auto deep =
        httpCall(sb.port(), "POST", c.path, c.prefix + nested(200'000) + c.suffix, c.headers);
    EXPECT_EQ(deep.status, 400) << deep.body;
    // The same request with 100 levels, sent to the same process, shows that the depth was the
    // reason for the refusal and that the route still works after it.
    auto fine = httpCall(sb.port(), "POST", c.path, c.prefix + nested(100) + c.suffix, c.headers);
    EXPECT_EQ(fine.status, 200) << fine.body;
  }
  // Asked once more after the last route, since a crash could also come after an answer was sent.
  EXPECT_EQ(sb.control("GET", "/control/health").status, 200);
  EXPECT_EQ(stopProcess(sb.process()), 0) << sb.process().stderrText();
}

// The largest user id is a user like any other: the next new user gets a free id instead of
// overflowing onto (and replacing) someone, and a default secure id that cannot fit is refused.
TEST(SandboxControlApi, LargestUserIdDoesNotOverflow) {
  SandboxProcess sb("none");
  ASSERT_TRUE(sb.ok()) << sb.process().stderrText();
  auto first = sb.control("POST", "/control/users", {{"name", "Lớn Nhất"}, {"id", kMaxId}});
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json()["id"], kMaxId);
  // Giving the taken id again must be refused. The name "Thay Thế" lets the list of users below
  // show whether the first user was replaced anyway.
  auto again = sb.control("POST", "/control/users", {{"name", "Thay Thế"}, {"id", kMaxId}});
  EXPECT_EQ(again.status, 400) << again.body;

  // No id is given, so the sandbox has to pick one. "Largest id so far plus one" has no valid
  // result here, because kMaxId + 1 does not fit int64_t.
  auto next = sb.control("POST", "/control/users", {{"name", "Kế Tiếp"}});
  ASSERT_EQ(next.status, 200) << next.body;
  int64_t nextId = next.json()["id"].get<int64_t>();
  // Catches a sum that wrapped round: kMaxId + 1 would typically come out as the lowest negative
  // number.
  EXPECT_GT(nextId, 0);
  EXPECT_NE(nextId, kMaxId);

  json users = sb.control("GET", "/control/world").json()["users"];
  std::map<int64_t, std::string> names;
  for (const auto& u : users) names[u["id"].get<int64_t>()] = u["name"].get<std::string>();
  // The comparison is exact, so it fails if a user is missing, if the refused one was added, or if
  // kMaxId now has another name.
  EXPECT_EQ(names, (std::map<int64_t, std::string>{{nextId, "Kế Tiếp"}, {kMaxId, "Lớn Nhất"}}));

  // A one-to-one thread is keyed by its second participant: here the largest id.
  auto thread = sb.control("POST", "/control/threads", {{"participants", {nextId, kMaxId}}});
  ASSERT_EQ(thread.status, 200) << thread.body;
  EXPECT_EQ(thread.json()["key"], kMaxId);
  // Unlike the "negative secure id" row above, this request names no secure_id. The value that
  // does not fit is the sandbox's own default, and it must be refused as a client's value would
  // be.
  auto hybrid = sb.control("POST", "/control/hybrid", {{"thread", kMaxId}});
  EXPECT_EQ(hybrid.status, 400) << hybrid.body;
  EXPECT_EQ(stopProcess(sb.process()), 0) << sb.process().stderrText();
}

}  // namespace
}  // namespace mx::test
