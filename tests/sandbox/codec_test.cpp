// The client's wire decoding, the offline threading ids and the cookie sets, without a server.
#include "clients/sandbox/codec.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "clients/messenger.h"

namespace mx::sandbox {
namespace {

using nlohmann::json;

// Rows of different kinds are joined by message_id, so the input interleaves the attachments of
// m1, n1, m2 and n2 to show that position in the table plays no part. Ranges are joined by
// thread_key in the same way.
TEST(DecodeTable, GroupsMessagesWithTheirAttachmentsAndRanges) {
  // Thread 1 has a range row, thread 2 has none; attachments arrive in other kinds' order.
  json j = json::parse(R"({
    "insertBlobAttachment": [
      {"message_id": "m1", "attachment_type": 2, "preview_url": "p1"},
      {"message_id": "n1", "attachment_type": 1, "filename": "a.pdf"},
      {"message_id": "m1", "attachment_type": 4, "playable_url": "v1"}],
    "insertStickerAttachment": [{"message_id": "n2", "image_url": "s"}],
    "insertXmaAttachment": [{"message_id": "m2", "title_text": "T", "action_url": "u"}],
    "insertAttachment": [{"message_id": "n2", "title_text": "P"}],
    "upsertMessage": [
      {"thread_key": 1, "message_id": "m1", "sender_id": 5, "timestamp_ms": 10},
      {"thread_key": 2, "message_id": "x1", "timestamp_ms": 11},
      {"thread_key": 1, "message_id": "m2", "timestamp_ms": 12}],
    "insertNewMessageRange": [
      {"thread_key": 1, "min_timestamp_ms": 10, "max_timestamp_ms": 12, "has_more_before": true}],
    "insertMessage": [
      {"thread_key": 3, "message_id": "n2", "text": "b", "is_admin_message": true},
      {"thread_key": 3, "message_id": "n1", "text": "a"}],
    "someRowKindNobodyUses": [{"anything": 1}]
  })");
  // The row kind nobody uses must be skipped rather than rejected, or this first check fails. It
  // has to be fatal because the lines below read through t.
  auto t = decodeTable(j);
  ASSERT_TRUE(t.ok()) << t.error().text();
  // Three upsertMessage rows cover two threads, yet one page comes out: x1 belongs to thread 2,
  // which has no range row to form a page with.
  ASSERT_EQ(t->historyPages.size(), 1u);
  const HistoryPage& p = t->historyPages[0];
  EXPECT_EQ(p.threadKey, 1);
  EXPECT_TRUE(p.range.hasMoreBefore);
  ASSERT_EQ(p.messages.size(), 2u);
  EXPECT_EQ(p.messages[0].row.messageId, "m1");
  // The blob rows run m1, n1, m1. Grouping drops the middle one for this message and keeps the
  // other two in row order, so p1 comes before v1.
  ASSERT_EQ(p.messages[0].blobs.size(), 2u);
  EXPECT_EQ(p.messages[0].blobs[0].previewUrl, "p1");
  EXPECT_EQ(p.messages[0].blobs[1].playableUrl, "v1");
  ASSERT_EQ(p.messages[1].xmas.size(), 1u);
  EXPECT_EQ(p.messages[1].xmas[0].titleText, "T");

  // insertMessage rows need no range row: thread 3 has none, and both of its messages still arrive
  // here instead of in a history page. Row order is kept too, since sorting by id would put n1
  // ahead of n2.
  ASSERT_EQ(t->newMessages.size(), 2u);
  EXPECT_EQ(t->newMessages[0].row.messageId, "n2");
  EXPECT_TRUE(t->newMessages[0].row.isAdminMessage);
  EXPECT_EQ(t->newMessages[0].stickers.size(), 1u);
  EXPECT_EQ(t->newMessages[0].attachments.size(), 1u);
  // The blob of n1 must not leak into its neighbour in the same thread.
  EXPECT_TRUE(t->newMessages[0].blobs.empty());
  EXPECT_EQ(t->newMessages[1].blobs.at(0).fileName, "a.pdf");
}

TEST(DecodeTable, AnyMalformedRowFailsTheWholeTable) {
  // The damage sits at different depths: the root is a list, the rows are not a list, a row is not
  // an object, and then single fields are missing or of the wrong type. The last value is 2^64-1,
  // which the JSON library holds as unsigned and which a plain conversion to int64 would turn into
  // -1.
  const char* cases[] = {
      R"([])",
      R"({"insertMessage": {"thread_key": 1}})",
      R"({"insertMessage": [1]})",
      R"({"insertMessage": [{"thread_key": "1", "message_id": "m"}]})",
      R"({"insertMessage": [{"thread_key": 1}]})",
      R"({"insertMessage": [{"thread_key": 1, "message_id": "m", "is_unsent": "yes"}]})",
      R"({"deleteThenInsertThread": [{"thread_key": 1}], "upsertReaction": [{"thread_key": 1}]})",
      R"({"markThreadRead": [{"thread_key": 1.5}]})",
      R"({"markThreadRead": [{"thread_key": 18446744073709551615}]})",  // past int64
  };
  for (const char* c : cases) {
    auto t = decodeTable(json::parse(c));
    // Fatal, because the next line reads the error, which exists only when decoding failed.
    ASSERT_FALSE(t.ok()) << c;
    EXPECT_TRUE(is(t.error(), ErrKind::kBadResponse)) << c;
  }
}

// Both the status and the body can signal a failure. A 200 with an error object is still a
// failure, and a failing status is reported even when the body is empty or not JSON.
TEST(DecodeAnswer, MapsServiceErrorsAndStatusesToKinds) {
  struct Case {
    long status;
    const char* body;
    // Passed through as the third argument. It changes the outcome for the same input: 401 with an
    // empty body gives kHttpStatus when false and kUnauthorized when true.
    bool registration;
    ErrKind kind;
    // Zero where the error carries no number. The 429 row expects 0 because its kind comes from
    // the error object, while the 400 rows expect the HTTP status itself.
    int64_t code;
    // An empty string is found in any text, so rows with "" leave the wording unchecked.
    const char* text;  // contained in the error text
    const char* url;
  };
  const Case cases[] = {
      {200, R"({"error":{"kind":"token_invalid"}})", false, ErrKind::kTokenInvalid, 0, "", ""},
      {200, R"({"error":{"kind":"not_logged_in"}})", false, ErrKind::kNotLoggedIn, 0, "", ""},
      {200, R"({"error":{"kind":"checkpoint","url":"https://c/1"}})", false, ErrKind::kCheckpoint,
       0, "", "https://c/1"},
      {200, R"({"error":{"kind":"suspended","url":"https://s"}})", false, ErrKind::kSuspended, 0,
       "", "https://s"},
      {200, R"({"error":{"kind":"consent"}})", false, ErrKind::kConsent, 0, "", ""},
      {200, R"({"error":{"kind":"service_code","code":1357053}})", false, ErrKind::kServiceCode,
       1357053, "1357053", ""},
      {429, R"({"error":{"kind":"rate_limited"}})", false, ErrKind::kRateLimited, 0, "", ""},
      {400, R"({"error":{"kind":"bad_request","message":"no"}})", false, ErrKind::kHttpStatus, 400,
       "unexpected HTTP status 400", ""},
      {400, "<html>", false, ErrKind::kHttpStatus, 400, "unexpected HTTP status 400", ""},
      {401, "", false, ErrKind::kHttpStatus, 401, "unexpected HTTP status 401", ""},
      {502, "bad gateway", false, ErrKind::kHttpStatus, 502, "unexpected HTTP status 502", ""},
      {401, "", true, ErrKind::kUnauthorized, 401, "unexpected status code 401", ""},
      {200, R"({"table":)", false, ErrKind::kBadResponse, 0, "", ""},
      {200, R"([1,2])", false, ErrKind::kBadResponse, 0, "", ""},
      {200, R"({"error":{"kind":"from-the-future"}})", false, ErrKind::kBadResponse, 0, "", ""},
  };
  for (const auto& c : cases) {
    auto a = decodeAnswer(c.status, c.body, c.registration);
    ASSERT_FALSE(a.ok()) << c.body;
    // The result points into the error held by a, so it must not be used after this iteration. It
    // is null when the kind is not found, hence the fatal check before the reads.
    const Error* e = find(a.error(), c.kind);
    ASSERT_NE(e, nullptr) << c.status << " " << c.body << ": " << a.error().text();
    EXPECT_EQ(e->code(), c.code) << c.body;
    EXPECT_EQ(e->url(), c.url) << c.body;
    EXPECT_NE(a.error().text().find(c.text), std::string::npos) << a.error().text();
  }
  // Wrapping keeps the kind visible.
  auto a = decodeAnswer(200, R"({"error":{"kind":"service_code","code":1357053}})");
  Error wrapped = Error::wrap("inbox: ", a.error());
  ASSERT_NE(find(wrapped, ErrKind::kServiceCode), nullptr);
  EXPECT_EQ(find(wrapped, ErrKind::kServiceCode)->code(), 1357053);
}

// An error object is the platform's word, read as strictly as a table: a field of the wrong
// type makes the whole error a bad response and never throws.
TEST(DecodeAnswer, WrongTypedErrorObjectsAreBadResponses) {
  // The numeric faults mirror those of the table test: a number in quotes, a fraction and 2^64-1.
  // The last two entries show that kind is required and that null does not satisfy it.
  const char* cases[] = {
      R"({"kind":5})",
      R"({"kind":["checkpoint"]})",
      R"({"kind":{"name":"checkpoint"}})",
      R"({"kind":true})",
      R"({"kind":"checkpoint","url":7})",
      R"({"kind":"checkpoint","url":["https://c"]})",
      R"({"kind":"error","message":{"text":"x"}})",
      R"({"kind":"error","message":12})",
      R"({"kind":"service_code","code":"1357053"})",
      R"({"kind":"service_code","code":1357053.5})",
      R"({"kind":"service_code","code":18446744073709551615})",
      R"({})",
      R"({"kind":null})",
  };
  for (const char* c : cases) {
    // A 400 with a well-formed bad_request object becomes kHttpStatus, so running the same objects
    // under 400 proves that a malformed one wins over the status.
    for (long status : {200L, 400L}) {
      std::string body = std::string(R"({"error":)") + c + "}";
      auto a = decodeAnswer(status, body);
      ASSERT_FALSE(a.ok()) << body;
      EXPECT_EQ(a.error().kind(), ErrKind::kBadResponse) << body << ": " << a.error().text();
    }
    // serviceError takes the inner object without the surrounding "error" key, and must reach the
    // same verdict when called directly.
    EXPECT_EQ(serviceError(json::parse(c)).kind(), ErrKind::kBadResponse) << c;
  }
  // Not an object at all, as an error frame of the live stream may carry.
  for (const char* c : {"5", R"("checkpoint")", "null", "[]"}) {
    EXPECT_EQ(serviceError(json::parse(c)).kind(), ErrKind::kBadResponse) << c;
  }
  // Null fields count as absent.
  Error e = serviceError(json::parse(R"({"kind":"checkpoint","url":null,"message":null})"));
  EXPECT_EQ(e.kind(), ErrKind::kCheckpoint) << e.text();
}

// Name and avatar may be missing, and a null name is accepted, but a value of the wrong type fails
// the whole user rather than being dropped.
TEST(DecodeUser, IdIsRequiredAndEveryFieldTyped) {
  struct Case {
    const char* in;
    bool ok;
  };
  const Case cases[] = {
      {R"({"id":7,"name":"Lan","avatar":"https://a"})", true},
      {R"({"id":7})", true},
      {R"({"id":7,"name":null})", true},
      {R"({"name":"Lan"})", false},
      {R"({"id":"7"})", false},
      {R"({"id":7.5})", false},
      {R"({"id":18446744073709551615})", false},
      {R"({"id":7,"name":5})", false},
      {R"({"id":7,"name":["Lan"]})", false},
      {R"({"id":7,"avatar":{"url":"x"}})", false},
      {R"([7])", false},
      {R"("Lan")", false},
  };
  for (const auto& c : cases) {
    auto u = decodeUser(json::parse(c.in));
    EXPECT_EQ(u.ok(), c.ok) << c.in;
    if (!u.ok()) {
      EXPECT_EQ(u.error().kind(), ErrKind::kBadResponse) << c.in;
    }
  }
  // The loop checks acceptance alone, so the decoded values are compared here. Note that the wire
  // field avatar lands in avatarUrl.
  auto u = decodeUser(json::parse(R"({"id":7,"name":"Lan","avatar":"https://a"})"));
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->id, 7);
  EXPECT_EQ(u->name, "Lan");
  EXPECT_EQ(u->avatarUrl, "https://a");
}

TEST(OfflineThreadingId, LayoutAndUniquenessAcrossThreads) {
  // The milliseconds start at bit 22, the second argument at bit 12, and the low 12 bits hold 42.
  // For (1, 0) that is 4194304 + 42 = 4194346.
  EXPECT_EQ(makeOfflineThreadingId(1, 0), (int64_t{1} << 22) | 42);
  EXPECT_EQ(makeOfflineThreadingId(1'700'000'000'000, 3),
            (int64_t{1'700'000'000'000} << 22) | (3 << 12) | 42);

  constexpr int kThreads = 4, kEach = 2000;
  // Sized before the threads start, so the outer vector does not reallocate and each thread
  // appends to its own element without a lock.
  std::vector<std::vector<int64_t>> got(kThreads);
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop changes it while the threads run. got is
    // captured by reference and outlives them thanks to the join below.
    ts.emplace_back([&got, i] {
      for (int k = 0; k < kEach; ++k) got[i].push_back(newOfflineThreadingId());
    });
  }
  for (auto& t : ts) t.join();
  std::set<int64_t> all;
  for (const auto& v : got) {
    for (size_t k = 0; k < v.size(); ++k) {
      EXPECT_EQ(v[k] & 0xfff, 42);
      if (k > 0) {
        EXPECT_GT(v[k], v[k - 1]);  // one thread's ids only grow
      }
      all.insert(v[k]);
    }
  }
  // A set drops duplicates, so 8000 entries mean that no id was repeated within a thread or
  // between threads. Ten bits of sequence give 1024 values per millisecond, so a fast run can
  // exhaust one millisecond's share.
  EXPECT_EQ(all.size(), size_t{kThreads * kEach});
}

TEST(MakeCookies, ChoosesThePlatformAndReportsMissingCookies) {
  struct Case {
    const char* platform;
    bool instagram;
    CookiePlatform want;
  };
  // The flag overrides the name, as "facebook" with true shows. Otherwise the name must match
  // exactly: "Facebook" with a capital falls back to kMessenger.
  const Case cases[] = {
      {"", false, CookiePlatform::kMessenger},
      {"facebook", false, CookiePlatform::kFacebook},
      {"Facebook", false, CookiePlatform::kMessenger},
      {"messenger", false, CookiePlatform::kMessenger},
      {"facebook", true, CookiePlatform::kInstagram},
      {"", true, CookiePlatform::kInstagram},
  };
  std::map<std::string, std::string> table{{"c_user", "1"}, {"xs", ""}, {"other", "x"}};
  for (const auto& c : cases) {
    CookieSet s = makeCookies(table, c.platform, c.instagram);
    EXPECT_EQ(s.platform, c.want) << c.platform << " " << c.instagram;
    // Construction filters nothing: the empty xs and the unrelated cookie stay in values.
    EXPECT_EQ(s.values, table);
  }
  // xs is present but empty and counts as missing just like datr, which is not in the table at
  // all.
  EXPECT_EQ(makeCookies(table, "", false).missing(), (std::vector<std::string>{"xs", "datr"}));
  EXPECT_EQ(makeCookies(table, "", true).missing(),
            (std::vector<std::string>{"sessionid", "csrftoken", "ds_user_id"}));
  // The empty xs is left out instead of being sent as "xs=", and unrelated cookies are sent along.
  EXPECT_EQ(makeCookies(table, "", false).header(), "c_user=1; other=x");
}

// A control character in a cookie could start a header of its own: such a cookie is absent to
// every reader, and the table a session keeps leaves it out.
TEST(CookieSet, ControlCharactersMakeACookieAbsent) {
  struct Case {
    // A std::string rather than a char pointer, because one case holds a NUL in the middle and
    // needs its explicit length of 4.
    std::string xs;
    bool clean;
  };
  const Case cases[] = {
      {"abc", true},
      {"a b", true},
      {"ký-tự", true},
      {"a~!%", true},
      {"abc\r\nX-Evil: 1", false},
      {"abc\n", false},
      {"\rabc", false},
      {std::string("ab\0c", 4), false},
      {"a\tb", false},
      {"a\x7f", false},
      {"a\x1f", false},
  };
  for (const auto& c : cases) {
    // The fourth entry has a harmless value but line breaks in its name. It must vanish from the
    // header and from the kept table in every case, so names are checked as well as values.
    std::map<std::string, std::string> table{
        {"c_user", "1"}, {"xs", c.xs}, {"datr", "d"}, {"bad\r\nname", "v"}};
    CookieSet s = makeCookies(table, "", false);
    EXPECT_EQ(cookieTextClean(c.xs), c.clean) << c.xs;
    EXPECT_EQ(s.has("xs"), c.clean) << c.xs;
    EXPECT_EQ(s.get("xs"), c.clean ? c.xs : "") << c.xs;
    EXPECT_EQ(s.missing(), c.clean ? std::vector<std::string>{} : std::vector<std::string>{"xs"})
        << c.xs;
    // Cookies come out in the key order of the map, so xs goes last, after datr.
    std::string want = "c_user=1; datr=d";
    if (c.clean) want += "; xs=" + c.xs;
    EXPECT_EQ(s.header(), want) << c.xs;
    std::map<std::string, std::string> kept{{"c_user", "1"}, {"datr", "d"}};
    if (c.clean) kept["xs"] = c.xs;
    EXPECT_EQ(cleanCookies(table), kept) << c.xs;
  }
}

// A renewed cookie replaces the old one only when the rule lets its name and value through;
// every other cookie stays as it was.
TEST(RenewCookies, TakesOnlyTheValuesTheRuleLetsThrough) {
  struct Case {
    const char* what;
    json answer;
    bool clean;       // taken under kClean
    bool headerSafe;  // taken under kHeaderSafe
  };
  const Case cases[] = {
      {"a new value", {{"set_cookies", {{"xs", "new"}}}}, true, true},
      {"an empty value", {{"set_cookies", {{"xs", ""}}}}, true, false},
      {"a value with ';'", {{"set_cookies", {{"xs", "a; b=c"}}}}, true, false},
      {"an empty name", {{"set_cookies", {{"", "v"}}}}, true, false},
      {"a control character in the value", {{"set_cookies", {{"xs", "a\r\nb"}}}}, false, false},
      {"a control character in the name", {{"set_cookies", {{"x\ns", "v"}}}}, false, false},
      {"a number", {{"set_cookies", {{"xs", 5}}}}, false, false},
      {"set_cookies not an object", {{"set_cookies", json::array({"xs", "new"})}}, false, false},
      {"no set_cookies", {{"cookies", {{"xs", "new"}}}}, false, false},
  };
  for (const auto& c : cases) {
    for (auto rule : {CookieRenewal::kClean, CookieRenewal::kHeaderSafe}) {
      CookieSet set = makeCookies({{"xs", "old"}, {"datr", "d"}}, "", false);
      std::map<std::string, std::string> want = set.values;
      if (rule == CookieRenewal::kClean ? c.clean : c.headerSafe) {
        for (const auto& [k, v] : c.answer["set_cookies"].items()) want[k] = v.get<std::string>();
      }
      renewCookies(c.answer, set, rule);
      EXPECT_EQ(set.values, want) << c.what << (rule == CookieRenewal::kClean ? " (clean)" : "");
    }
  }
  // Several at once: each is judged alone.
  CookieSet set = makeCookies({{"xs", "old"}, {"datr", "d"}}, "", false);
  renewCookies({{"set_cookies", {{"xs", "new"}, {"datr", "x;y"}, {"fr", "f"}}}}, set,
               CookieRenewal::kHeaderSafe);
  EXPECT_EQ(set.values,
            (std::map<std::string, std::string>{{"xs", "new"}, {"datr", "d"}, {"fr", "f"}}));
}

}  // namespace
}  // namespace mx::sandbox
