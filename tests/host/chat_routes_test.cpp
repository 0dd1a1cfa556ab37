// The chat read routes over real loopback HTTP on small stores: the dialog list, contacts and
// search, message pages (limit rule, before, the older-history fetch and its context), opening
// a chat, bad keys and missing accounts.
#include "host/chat_routes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "account/account.h"
#include "account/session.h"
#include "host/bridge.h"
#include "store/store.h"
#include "tests/support/eventually.h"
#include "tests/support/manual_clock.h"
#include "tests/support/raw_connection.h"
#include "tests/support/served_api.h"

namespace mx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const char kBadChatKey[] = "Mã cuộc trò chuyện không hợp lệ";

// The sender follows the direction: 100001 when outgoing, 200 otherwise. 100001 is also the UID
// that the session test gives its account.
Msg msg(std::string id, int64_t date, std::string text = "tin", bool out = false) {
  Msg m;
  m.setId(id);
  m.Date = date;
  m.setText(text);
  m.Out = out;
  m.setSender(out ? "100001" : "200");
  return m;
}

// Messages m<from>..m<to>, one a second.
std::vector<Msg> msgs(int from, int to) {
  std::vector<Msg> out;
  for (int i = from; i <= to; ++i) out.push_back(msg("m" + std::to_string(i), 1000 + i));
  return out;
}

// A row without the field gives an empty string, so the result keeps one entry per row and a
// missing field shows up at its own place.
std::vector<std::string> field(const json& list, const char* key) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.value(key, ""));
  return out;
}

// Both ends are included; a `from` above `to` gives an empty list.
std::vector<std::string> ids(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back("m" + std::to_string(i));
  return out;
}

// Serves the routes for one account, admin, with a manual clock and a replaceable older-history
// fetch. The fetch shares `asked` and `older` with the test body under mu; the store has its own
// lock.
class ChatRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The older-history fetch is the test's own, so paging can be driven without a service.
    auto routes = routeTable();
    // Only the handler of /messages is swapped; the other routes stay as routeTable() gives them.
    // This has to happen before the table is handed to ServedApi below.
    for (auto& r : routes) {
      if (r.path != "/messages") continue;
      r.handler = [this](Bridge& b, const ApiRequest& req, const std::shared_ptr<Account>& a) {
        // messagesWith takes the fetch as an argument, so its own paging still runs and only the
        // request for older history lands in fetchOlder.
        return messagesWith(b, req, a,
                            [this](const ContextPtr& ctx, Account& acc, const std::string& id) {
                              return fetchOlder(ctx, acc, id);
                            });
      };
    }
    served = std::make_unique<test::ServedApi>(std::vector<std::string>{"admin"}, ClientFactories(),
                                               &clock, routes);
    // A fatal failure in SetUp keeps the test body from running, so the tests can use served and
    // admin without checking them.
    ASSERT_TRUE(served->ok());
    admin = served->bridge().get("admin", false);
    ASSERT_TRUE(admin);
  }

  std::pair<int, json> get(const std::string& path, const test::QueryParams& params = {}) {
    return served->get(path, params);
  }
  std::pair<int, json> post(const std::string& path, const json& body) {
    return served->post(path, body);
  }
  // Uses EXPECT because the ASSERT_ macros cannot stand in a function that returns a value; after
  // a wrong status the caller still gets the body.
  json page(const test::QueryParams& params) {
    auto [st, body] = get("/messages", params);
    EXPECT_EQ(st, 200) << body;
    return body;
  }

  // Changes admin's store under its lock.
  void seed(const std::function<void(Store&)>& fn) {
    // fn runs with the store lock held, so it must not send a request whose handler needs the
    // store: the two would wait for each other.
    Store& st = admin->store();
    MutexLock l(st.mu);
    fn(st);
  }
  // Replaces the messages and date of a thread that is already there. The default date 0 means
  // undated.
  static void addThread(Store& st, const std::string& id, std::vector<Msg> m, int64_t date = 0)
      REQUIRES(st.mu) {
    Thread& t = st.thread(id);
    t.Msgs = std::move(m);
    t.Date = date;
  }

  // The test's older-history fetch: records the call, then runs `older` on the store.
  bool fetchOlder(const ContextPtr& ctx, Account& acc, const std::string& id) {
    // The hook is copied under mu and run after its release. It may block, as in the hang-up test,
    // and askedFor() would then block too if mu were still held.
    std::function<bool(const ContextPtr&, Store&)> fn;
    {
      MutexLock l(mu);
      asked.push_back(id);
      fn = older;
    }
    return fn ? fn(ctx, acc.store()) : false;
  }
  std::vector<std::string> askedFor() {
    MutexLock l(mu);
    return asked;
  }

  // Declared before served, which is given its address: members are destroyed in reverse order, so
  // the clock outlives the server.
  test::ManualClock clock;
  std::unique_ptr<test::ServedApi> served;
  std::shared_ptr<Account> admin;

  Mutex mu;
  std::vector<std::string> asked GUARDED_BY(mu);
  // What the fetch does; none: it adds nothing.
  std::function<bool(const ContextPtr&, Store&)> older GUARDED_BY(mu);
};

// A date or a message is enough to be listed, so only "empty" is left out. The dates 300, 200 and
// 100 set the order, and the undated chat comes last.
TEST_F(ChatRoutesTest, DialogsListChatsWithADateOrMessagesNewestFirst) {
  EXPECT_EQ(get("/dialogs"), std::make_pair(200, json::array()));
  seed([](Store& st) REQUIRES(st.mu) {
    addThread(st, "dated", {}, 100);
    addThread(st, "newest", {}, 300);
    addThread(st, "undated with a message", {msg("x", 5, "a", true)});
    addThread(st, "empty", {});
    addThread(st, "middle", {}, 200);
  });
  auto [st, body] = get("/dialogs");
  EXPECT_EQ(st, 200);
  EXPECT_EQ(field(body, "id"), (std::vector<std::string>{"fb:newest", "fb:middle", "fb:dated",
                                                         "fb:undated with a message"}));
  // Row 3 is the undated chat, whose one message is outgoing.
  EXPECT_EQ(body[3]["last_out"], true);
  // The thread has neither a name nor a contact, so the placeholder name is shown.
  EXPECT_EQ(body[0]["name"], "Người dùng Messenger");
}

// Folding drops case and accents, so "DUC" and "đức" both find "Đức". A single folded character
// finds nothing, though "h" occurs in both messages. Overlong queries and invalid UTF-8 still get
// 200 with an empty list.
TEST_F(ChatRoutesTest, ContactsAndSearchMatchFoldedQueries) {
  seed([](Store& st) REQUIRES(st.mu) {
    st.Contacts["200"] = {"Nguyễn Văn Đức", "https://a/200"};
    st.Contacts["201"] = {"Facebook User", ""};
    st.Contacts["202"] = {"Trần Thị Hoa", ""};
    addThread(st, "t1", {msg("m1", 10, "Chào anh ĐỨC nhé"), msg("m2", 20, "hẹn gặp lúc 5h")}, 20);
  });
  struct Case {
    const char* path;
    std::string q;
    std::vector<std::string> chats;  // chat_id of each answer, in order
  } cases[] = {
      {"/contacts", "đức", {"fb:200"}},
      {"/contacts", "DUC", {"fb:200"}},
      {"/contacts", "d", {}},
      {"/contacts", "Đ", {}},  // one character once folded
      {"/contacts", "", {}},
      {"/contacts", "user", {}},  // placeholder names are never listed
      {"/contacts", std::string(20000, 'a'), {}},
      {"/contacts", "\xff\xfe\xc3", {}},
      {"/search", "duc", {"fb:t1"}},
      {"/search", "GẶP", {"fb:t1"}},
      {"/search", "h", {}},
      {"/search", std::string(20000, 'a'), {}},
      {"/search", "\xff\xfe\xc3", {}},
  };
  for (const auto& c : cases) {
    auto [st, body] = get(c.path, {{"q", c.q}});
    EXPECT_EQ(st, 200) << c.path << " " << c.q.substr(0, 20);
    EXPECT_EQ(field(body, "chat_id"), c.chats) << c.path << " " << c.q.substr(0, 20);
  }
  // Folding serves the comparison only; the answer carries the text as it was stored.
  EXPECT_EQ(get("/search", {{"q", "duc"}}).second[0]["text"], "Chào anh ĐỨC nhé");
}

// A whole number from 1 to 100 is taken, anything else means 40. With 150 messages a limit of 7
// starts at 150 - 7 + 1 = 144 and the default at 111. 101 is not cut down to 100, which would
// start at 51.
TEST_F(ChatRoutesTest, MessagesPageSizeFollowsTheLimitRule) {
  seed([](Store& st) REQUIRES(st.mu) { addThread(st, "t", msgs(1, 150), 1150); });
  struct Case {
    const char* limit;  // nullptr: not given
    int first;          // the page is m<first>..m150
  } cases[] = {
      {nullptr, 111}, {"", 111},   {"0", 111},  {"-5", 111},  {"101", 111},
      {"abc", 111},   {"5x", 111}, {" 5", 111}, {"1.5", 111}, {"99999999999999999999", 111},
      {"100", 51},    {"1", 150},  {"7", 144},  {"+7", 144},  {"40", 111},
  };
  for (const auto& c : cases) {
    test::QueryParams p = {{"key", "fb:t"}};
    // A missing limit and an empty one are different requests, so null leaves the parameter out
    // altogether.
    if (c.limit) p.emplace_back("limit", c.limit);
    EXPECT_EQ(field(page(p), "id"), ids(c.first, 150)) << (c.limit ? c.limit : "none");
  }
  EXPECT_TRUE(askedFor().empty());  // every page was full
}

// The page ends just before the named message: m51 with limit 10 gives m41 to m50. Only nine
// messages precede m10, so that page is short. An unknown id gives an empty page and still asks,
// while an empty `before` counts as not given.
TEST_F(ChatRoutesTest, MessagesBeforeAMessage) {
  seed([](Store& st) REQUIRES(st.mu) { addThread(st, "t", msgs(1, 60), 1060); });
  struct Case {
    const char* before;
    const char* limit;
    std::vector<std::string> page;
    bool asks;  // the page is short: older history is asked for
  } cases[] = {
      {"m51", "10", ids(41, 50), false},   {"m10", "40", ids(1, 9), true}, {"m1", "40", {}, true},
      {"no such message", "40", {}, true}, {"", "60", ids(1, 60), false},
  };
  for (const auto& c : cases) {
    // The record of calls grows over the cases, so each one compares with the count taken before
    // its own request.
    const size_t askedBefore = askedFor().size();
    auto body = page({{"key", "fb:t"}, {"limit", c.limit}, {"before", c.before}});
    EXPECT_EQ(field(body, "id"), c.page) << c.before;
    EXPECT_EQ(askedFor().size(), askedBefore + (c.asks ? 1 : 0)) << c.before;
  }
}

// The store starts with m6 to m10, five messages for a limit of 8. After the fetch it holds ten,
// and the last eight are m3 to m10. When the fetch reports nothing new the first page stands, even
// though the store has grown.
TEST_F(ChatRoutesTest, AShortPageIsTakenAgainOnlyWhenOlderHistoryAddedMessages) {
  struct Case {
    const char* name;
    bool reports;  // what the fetch answers; it adds m1..m5 in both cases
    std::vector<std::string> page;
  } cases[] = {
      {"added", true, ids(3, 10)},
      {"reports nothing new", false, ids(6, 10)},
  };
  for (const auto& c : cases) {
    seed([](Store& st) REQUIRES(st.mu) {
      // The previous case left m1 to m10 behind, which would fill the page without any fetch.
      st.Threads.clear();
      addThread(st, "t", msgs(6, 10), 1010);
    });
    {
      MutexLock l(mu);
      asked.clear();
      // Takes the store lock itself, as a fetch from the service does: the route must not
      // hold it while asking.
      older = [reports = c.reports](const ContextPtr& ctx, Store& st) {
        EXPECT_FALSE(ctx->done());
        MutexLock sl(st.mu);
        Thread& t = st.thread("t");
        auto old = msgs(1, 5);
        t.Msgs.insert(t.Msgs.begin(), old.begin(), old.end());
        return reports;
      };
    }
    EXPECT_EQ(field(page({{"key", "fb:t"}, {"limit", "8"}}), "id"), c.page) << c.name;
    // One call per request, also when the page stays short, and with the bare thread id instead of
    // the "fb:" key.
    EXPECT_EQ(askedFor(), std::vector<std::string>{"t"}) << c.name;
  }
}

// Hybrid maps a replaced chat id to the secure one. Messages are read from the secure thread, but
// the rows carry the id the host asked for, so it can match them to its own chat.
TEST_F(ChatRoutesTest, MessagesOfUnknownAndTranslatedChats) {
  seed([](Store& st) REQUIRES(st.mu) {
    st.Hybrid["old"] = "secure";
    addThread(st, "secure", msgs(1, 3), 1003);
  });
  // An unknown chat is not short: the service is never asked.
  EXPECT_EQ(page({{"key", "fb:nobody"}}), json::array());
  EXPECT_TRUE(askedFor().empty());

  auto body = page({{"key", "fb:old"}, {"limit", "3"}});
  EXPECT_EQ(field(body, "id"), ids(1, 3));
  EXPECT_EQ(field(body, "chat_id"), std::vector<std::string>(3, "fb:old"));
}

TEST_F(ChatRoutesTest, OwnMessagesAndContactsFollowTheSession) {
  // An account whose session (without cookies) names its user: it loads but never starts.
  Session s;
  s.UID = 100001;
  s.Name = "Chủ Nick";
  const fs::path dir = served->dataDir() / "acc" / "me";
  fs::create_directories(dir);
  // The temporary stream closes at the end of this statement, so the whole session is on disk
  // before the account is loaded.
  std::ofstream(dir / "session.json") << encodeSession(s);
  auto me = served->bridge().get("me", true);
  ASSERT_TRUE(me);
  {
    Store& st = me->store();
    MutexLock l(st.mu);
    st.Contacts["100001"] = {"Chủ Nick", ""};
    st.Contacts["200"] = {"Chủ Quán", ""};
    addThread(st, "t", {msg("a", 1, "xin chào", true), msg("b", 2, "chào", false)}, 2);
  }
  auto [st, found] = get("/contacts", {{"acc", "me"}, {"q", "chu"}});
  // "chu" matches both contacts once folded; 100001 is left out because it is the account's own
  // user.
  EXPECT_EQ(field(found, "chat_id"), std::vector<std::string>{"fb:200"});
  auto body = page({{"acc", "me"}, {"key", "fb:t"}});
  // The outgoing message is named after the session, and the incoming one has an empty sender.
  EXPECT_EQ(field(body, "sender"), (std::vector<std::string>{"Chủ Nick", ""}));
  EXPECT_EQ(body[0]["out"], true);
}

// The fetch gets the request's own context: a host that hangs up ends it.
TEST_F(ChatRoutesTest, OlderHistoryStopsWhenTheHostHangsUp) {
  // Two messages are fewer than the default page of 40, so the request is sure to reach the fetch.
  seed([](Store& st) REQUIRES(st.mu) { addThread(st, "t", msgs(1, 2), 1002); });
  std::atomic<bool> entered{false}, ended{false};
  {
    MutexLock l(mu);
    older = [&](const ContextPtr& ctx, Store&) {
      entered = true;
      ctx->wait();
      ended = true;
      return false;
    };
  }
  // A raw socket can be closed while the answer is still pending, which the get() helper gives no
  // way to do.
  test::RawConnection conn(served->port(),
                           "GET /messages?key=fb:t HTTP/1.1\r\nHost: x\r\nX-Internal-Key: "
                           "secret\r\n\r\n");
  ASSERT_TRUE(conn.connected());
  ASSERT_TRUE(test::eventually([&] { return entered.load(); }));
  // Shows that the hook is still waiting, so the end seen later comes from the close.
  EXPECT_FALSE(ended.load());
  conn.close();
  EXPECT_TRUE(test::eventually([&] { return ended.load(); }));
}

TEST_F(ChatRoutesTest, OpenCreatesAChatOrReturnsTheOneThere) {
  // Dates are in whole seconds: 1700000123456 ms becomes 1700000123.
  clock.setUnixMillis(1'700'000'123'456);
  seed([](Store& st) REQUIRES(st.mu) {
    st.Contacts["300"] = {"Lê Minh", "https://a/300"};
    st.Contacts["301"] = {"Tên Danh Bạ", "https://a/301"};
    st.Contacts["303"] = {"Bạn Bảo Mật", "https://a/303"};
    Thread& t = st.thread("301");
    t.Name = "Nhóm Cũ";
    t.Date = 5;
    t.Unread = 2;
    st.Hybrid["302"] = "sec302";
    st.thread("sec302").E2EE = true;
    st.Hybrid["303"] = "sec303";
  });
  struct Case {
    const char* key;
    json want;  // the dialog's fields that tell what happened
  } cases[] = {
      {"fb:300",
       {{"id", "fb:300"}, {"name", "Lê Minh"}, {"avatar", "https://a/300"}, {"date", 1700000123}}},
      {"fb:399",
       {{"id", "fb:399"}, {"name", "Người dùng Messenger"}, {"avatar", ""}, {"date", 1700000123}}},
      // There already: untouched, the contact's name notwithstanding.
      {"fb:301", {{"id", "fb:301"}, {"name", "Nhóm Cũ"}, {"avatar", ""}, {"date", 5}}},
      // Translated to the secure chat that replaced it.
      {"fb:302",
       {{"id", "fb:sec302"}, {"name", "Người dùng Messenger"}, {"avatar", ""}, {"date", 0}}},
      // Created under the secure id, named from the contact of the id given.
      {"fb:303",
       {{"id", "fb:sec303"},
        {"name", "Bạn Bảo Mật"},
        {"avatar", "https://a/303"},
        {"date", 1700000123}}},
  };
  for (const auto& c : cases) {
    auto [st, body] = post("/open", {{"key", c.key}});
    EXPECT_EQ(st, 200) << c.key;
    json got;
    // Only the fields named in `want` are compared; one that the answer lacks becomes null and
    // fails.
    for (auto& [k, v] : c.want.items()) got[k] = body.value(k, json());
    EXPECT_EQ(got, c.want) << c.key;
  }
  seed([](Store& st) REQUIRES(st.mu) {
    EXPECT_EQ(st.Threads.size(), 5u);  // 300, 399, 301, sec302, sec303
    // A thread under a replaced id would be a second copy of the secure chat.
    EXPECT_EQ(st.Threads.count("302") + st.Threads.count("303"), 0u);
    EXPECT_EQ(st.Threads.at("301").Unread, 2);
  });
  // Created chats have a date, so the list shows them.
  auto listed = field(get("/dialogs").second, "id");
  EXPECT_EQ(listed.size(), 4u);  // sec302 has neither date nor messages
}

TEST_F(ChatRoutesTest, OpenSavesOnlyWhatItCreated) {
  const fs::path file = served->dataDir() / "acc" / "admin" / "store.json";
  // Seeding alone does not cause a write, so a file found after the first Flush would come from
  // the open request.
  seed([](Store& st) REQUIRES(st.mu) { st.thread("there").Date = 7; });
  EXPECT_EQ(post("/open", {{"key", "fb:there"}}).first, 200);
  // Without the flush a save could still be pending, and the missing file would prove nothing.
  ASSERT_TRUE(admin->store().Flush().ok());
  EXPECT_FALSE(fs::exists(file));  // nothing changed, nothing written

  EXPECT_EQ(post("/open", {{"key", "fb:new"}}).first, 200);
  ASSERT_TRUE(admin->store().Flush().ok());
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("\"new\""), std::string::npos);
}

TEST_F(ChatRoutesTest, BadKeysAndMissingAccounts) {
  for (const char* key : {"", "fb:", "ig:123", "123", "FB:123"}) {
    EXPECT_EQ(get("/messages", {{"key", key}}), std::make_pair(400, json{{"error", kBadChatKey}}))
        << key;
    EXPECT_EQ(post("/open", {{"key", key}}), std::make_pair(400, json{{"error", kBadChatKey}}))
        << key;
  }
  // A key that is not a string, or is absent, gets the same 400 as a malformed one.
  EXPECT_EQ(post("/open", {{"key", 5}}), std::make_pair(400, json{{"error", kBadChatKey}}));
  EXPECT_EQ(post("/open", json::object()), std::make_pair(400, json{{"error", kBadChatKey}}));

  // Routes for one chat answer 404 when the account is missing, while the list routes give 200 and
  // an empty array.
  const json noNick = {{"error", "Không tìm thấy nick Messenger"}};
  EXPECT_EQ(get("/messages", {{"acc", "ghost"}, {"key", "fb:1"}}), std::make_pair(404, noNick));
  EXPECT_EQ(post("/open", {{"acc", "ghost"}, {"key", "fb:1"}}), std::make_pair(404, noNick));
  for (const char* path : {"/dialogs", "/contacts", "/search"}) {
    EXPECT_EQ(get(path, {{"acc", "ghost"}, {"q", "abc"}}), std::make_pair(200, json::array()))
        << path;
  }
  // Asking for an unknown account must not leave a directory for it behind.
  EXPECT_FALSE(fs::exists(served->dataDir() / "acc" / "ghost"));
  EXPECT_TRUE(askedFor().empty());
}

}  // namespace
}  // namespace mx
