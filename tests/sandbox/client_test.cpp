// The sandbox Messenger client against a real mxsandbox process.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "base/mutex.h"
#include "base/tasks.h"
#include "clients/sandbox/sandbox_messenger.h"
#include "tests/support/harness.h"

namespace mx::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Records every event the client reports.
class Recorder {
 public:
  // The returned function keeps a pointer to this recorder, so the recorder must outlive whatever
  // may still call it. The client calls it from its own task while the test thread reads, hence
  // the lock around each push. The context argument is ignored.
  MetaEventHandler handler() {
    return [this](const ContextPtr&, const MetaEvent& ev) {
      MutexLock l(mu_);
      events_.push_back(ev);
      cv_.notifyAll();
    };
  }
  // Hands out a copy made under the lock, so a test can index into it or keep references to its
  // elements while the client goes on appending. Such references last only as long as the copy
  // does, which is why callers store it in a local first.
  std::vector<MetaEvent> events() const {
    MutexLock l(mu_);
    return events_;
  }
  // Counts the recorded events that hold a T. Events are never taken out of the list, so the
  // number only grows, and a later call never gives less than an earlier one.
  template <class T>
  size_t count() const {
    MutexLock l(mu_);
    size_t n = 0;
    for (const auto& e : events_) n += std::holds_alternative<T>(e);
    return n;
  }
  // Polls count() until at least n events of type T were seen since the recorder was made, not
  // since the last call: a second drop has to be awaited with n = 2. More than n also passes, so a
  // test that needs an exact number compares count() or tables().size() afterwards.
  template <class T>
  bool waitCount(size_t n, std::chrono::milliseconds timeout = 10s) const {
    return eventually([&] { return count<T>() >= n; }, timeout);
  }
  // Reduces the record to the tables alone, in arrival order; events of the other kinds are
  // dropped. An index here is therefore an index among tables and not one into events().
  std::vector<SyncTable> tables() const {
    std::vector<SyncTable> out;
    for (const auto& e : events()) {
      if (auto* t = std::get_if<MetaTable>(&e)) out.push_back(t->table);
    }
    return out;
  }

 private:
  // Mutable because the const readers lock it as well.
  mutable Mutex mu_;
  CondVar cv_;
  // Append-only and in arrival order, which the tests on event order rely on.
  std::vector<MetaEvent> events_ GUARDED_BY(mu_);
};

// One sandbox process serves the whole suite, so what a test changes on the server stays there for
// the tests after it. A test that changes an account therefore takes a fresh one from
// newAccount(), and the seeded demo account is only read.
class SandboxClientTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. When the process fails to start, its stderr goes
  // into the failure message.
  static void SetUpTestSuite() {
    sb_ = new SandboxProcess("demo", {"--ping-ms", "200"});
    ASSERT_TRUE(sb_->ok()) << sb_->process().stderrText();
  }
  static void TearDownTestSuite() {
    // A clean exit also tells that the server's own threads stopped in order (under sanitizers
    // a report makes the exit code non-zero).
    int rc = stopProcess(sb_->process());
    // A non-fatal failure on purpose: a fatal one would return from here and leave sb_ undeleted.
    if (rc != 0)
      ADD_FAILURE() << "mxsandbox exited with " << rc << ":\n" << sb_->process().stderrText();
    delete sb_;
    sb_ = nullptr;
  }

  // Builds a client of the shared process but opens nothing. Callers load the inbox, set the
  // handler and then connect, in that order. The platform picks the web variant the cookies are
  // presented to, which matters for accounts that are logged in on one of them only.
  std::shared_ptr<MessengerClient> client(const std::map<std::string, std::string>& cookies,
                                          const std::string& platform = "") {
    SandboxClientOptions opt;
    // Far above the 200 ms given to the server as --ping-ms: about fifteen pings fit into one
    // timeout, so a stream that is merely quiet is not taken for dead even on a slow machine.
    opt.idleTimeout = 3s;
    // Short delays let several drops and reconnects fit well within the 10 s that waitCount allows
    // by default.
    opt.reconnectMin = 20ms;
    opt.reconnectMax = 500ms;
    return makeSandboxMessengerFactory(sb_->url(), opt)
        ->create(makeCookies(cookies, platform, false), Logger(LogLevel::kWarn));
  }

  // A client of a fresh account, inbox loaded and live connection up.
  // The client is destroyed first (members go in reverse order), ending its task before the
  // recorder it reports to.
  struct Live {
    SandboxProcess::Account acc;
    // Held by pointer so that its address stays the same when a Live is moved. The handler set in
    // connected() captured that address and goes on using it after the struct was returned.
    std::unique_ptr<Recorder> rec = std::make_unique<Recorder>();
    ContextPtr ctx = Context::background();
    std::shared_ptr<MessengerClient> cli;
  };
  // With an account passed in, the result is one more device of that account; with null it gets a
  // new account. On return MetaConnected has been recorded, so it is event 0 of the record and a
  // test can drop the stream right away. The checks are EXPECT because gtest's ASSERT macros need
  // a function returning void.
  Live connected(const SandboxProcess::Account* existing = nullptr) {
    Live l;
    l.acc = existing ? *existing : sb_->newAccount();
    l.cli = client(l.acc.cookies);
    auto page = l.cli->loadInbox(l.ctx);
    EXPECT_TRUE(page.ok()) << page.error().text();
    // Set before connect, or the MetaConnected awaited below could be reported while there is
    // nobody to record it.
    l.cli->setEventHandler(l.rec->handler());
    auto st = l.cli->connect(l.ctx);
    EXPECT_TRUE(st.ok());
    EXPECT_TRUE(l.rec->waitCount<MetaConnected>(1));
    return l;
  }

  // Posts one control call to the shared process and returns its parsed answer, from which callers
  // read fields such as "id". Any status but 200 fails the test without stopping it, since a
  // function that returns a value can't use ASSERT.
  json control(const std::string& path, const json& body) {
    auto a = sb_->control("POST", path, body);
    EXPECT_EQ(a.status, 200) << path << " " << a.body;
    return a.json();
  }

  // Shared by all tests of the suite; set in SetUpTestSuite and null again after
  // TearDownTestSuite.
  static SandboxProcess* sb_;
};

SandboxProcess* SandboxClientTest::sb_ = nullptr;

// The login of the account that the demo world is seeded with. InboxLoadsTheDemoWorld compares
// exact counts on it, so no test should change this account's threads or contacts.
const std::map<std::string, std::string> kDemoCookies{
    {"c_user", "100001"}, {"xs", "demo-xs-100001"}, {"datr", "demo-datr-sandbox"}};

// Picks a message by its place in a history page of the thread. Pages run from oldest to newest,
// so index 0 is the oldest message of the page. The result is null when the thread has no page or
// the page is too short; otherwise it points into t and is valid only as long as t is.
const SyncMessage* findMessage(const SyncTable& t, int64_t thread, size_t index) {
  for (const auto& p : t.historyPages) {
    if (p.threadKey == thread && index < p.messages.size()) return &p.messages[index];
  }
  return nullptr;
}

// Compares the snapshot with the seeded data, one sample for each kind of row: the user, threads,
// participants, folders, contacts and history.
TEST_F(SandboxClientTest, InboxLoadsTheDemoWorld) {
  auto cli = client(kDemoCookies);
  auto page = cli->loadInbox(Context::background());
  ASSERT_TRUE(page.ok()) << page.error().text();
  EXPECT_EQ(page->user.id, 100001);
  EXPECT_EQ(page->user.name, "Nguyễn Minh Anh");
  const SyncTable& t = page->table;
  EXPECT_EQ(t.threadReplaces.size(), 5u);
  size_t groupMembers = 0;
  // The comparison adds 1 for each participant row of the group thread and 0 for the others, since
  // the table lists the participants of all threads together.
  for (const auto& p : t.participants) groupMembers += p.threadKey == 7'000'000'001;
  EXPECT_EQ(groupMembers, 4u);
  bool pending = false;
  for (const auto& th : t.threadReplaces)
    pending |= th.threadKey == 100005 && th.folderName == "pending";
  EXPECT_TRUE(pending);
  bool bich = false;
  for (const auto& c : t.contactReplaces)
    bich |= c.contactId == 100002 && c.name == "Trần Thị Bích";
  EXPECT_TRUE(bich);

  // The newest messages come as history pages, attachments joined to their message.
  const SyncMessage* report = findMessage(t, 100003, 0);
  // Fatal, since the pointer is used on the next lines.
  ASSERT_NE(report, nullptr);
  ASSERT_EQ(report->blobs.size(), 1u);
  EXPECT_EQ(report->blobs[0].fileName, "bao-cao-thang-5.pdf");
  EXPECT_EQ(report->blobs[0].attachmentType, kBlobFile);
  const SyncMessage* notice = findMessage(t, 7'000'000'001, 0);
  ASSERT_NE(notice, nullptr);
  EXPECT_TRUE(notice->row.isAdminMessage);
  EXPECT_EQ(findMessage(t, 7'000'000'001, 3)->stickers.size(), 1u);
  EXPECT_EQ(findMessage(t, 7'000'000'001, 4)->xmas.at(0).titleText, "Homestay view đồi thông");
  // Loading the inbox also leaves a sync cursor in the client. LivePushReachesTheHandlerInOrder
  // shows the same cursor moving on as frames arrive.
  EXPECT_TRUE(cli->syncCursor(1).has_value());
}

// The same two cookies are refused on the default variant and accepted on "facebook". The two
// refusals differ in kind: a session on the wrong variant is kNotLoggedIn, while a known user with
// a wrong xs is kTokenInvalid.
TEST_F(SandboxClientTest, CookiesWorkOnlyOnTheirWebVariant) {
  std::map<std::string, std::string> mai{{"c_user", "100006"}, {"xs", "demo-xs-100006"}};
  auto onMessenger = client(mai)->loadInbox(Context::background());
  ASSERT_FALSE(onMessenger.ok());
  EXPECT_TRUE(is(onMessenger.error(), ErrKind::kNotLoggedIn)) << onMessenger.error().text();
  auto onFacebook = client(mai, "facebook")->loadInbox(Context::background());
  ASSERT_TRUE(onFacebook.ok()) << onFacebook.error().text();
  EXPECT_EQ(onFacebook->user.id, 100006);

  auto wrongXs = client({{"c_user", "100001"}, {"xs", "stale"}})->loadInbox(Context::background());
  ASSERT_FALSE(wrongXs.ok());
  EXPECT_TRUE(is(wrongXs.error(), ErrKind::kTokenInvalid));
}

// Crosses four operations with twelve faults, 48 rounds in all. A round arms one fault for this
// account and this operation, makes one call and looks at the error it returns. A fault armed
// without a count is used up by one call, which is what keeps the rounds apart and lets the last
// loadInbox succeed.
TEST_F(SandboxClientTest, InjectedFaultsKeepTheirKind) {
  struct Case {
    // The body of the control call, still without "op" and "user"; the loop adds those.
    json fault;
    ErrKind kind;
    // What the error's code() must give; 0 for the kinds that carry no code.
    int64_t code;
    const char* text;
    const char* url;
  };
  const Case cases[] = {
      {{{"kind", "token_invalid"}}, ErrKind::kTokenInvalid, 0, "", ""},
      {{{"kind", "not_logged_in"}}, ErrKind::kNotLoggedIn, 0, "", ""},
      {{{"kind", "checkpoint"}, {"url", "https://checkpoint/1"}},
       ErrKind::kCheckpoint,
       0,
       "",
       "https://checkpoint/1"},
      {{{"kind", "suspended"}, {"url", "https://suspended"}},
       ErrKind::kSuspended,
       0,
       "",
       "https://suspended"},
      {{{"kind", "consent"}}, ErrKind::kConsent, 0, "", ""},
      {{{"kind", "service_code"}, {"code", 1357053}}, ErrKind::kServiceCode, 1357053, "", ""},
      {{{"kind", "rate_limited"}}, ErrKind::kRateLimited, 0, "", ""},
      {{{"kind", "http_status"}, {"code", 400}},
       ErrKind::kHttpStatus,
       400,
       "unexpected HTTP status 400",
       ""},
      {{{"kind", "http_status"}, {"code", 401}},
       ErrKind::kHttpStatus,
       401,
       "unexpected HTTP status 401",
       ""},
      {{{"kind", "http_status"}, {"code", 503}},
       ErrKind::kHttpStatus,
       503,
       "unexpected HTTP status 503",
       ""},
      // Headers and then nothing: an answer without a body.
      {{{"kind", "refuse"}}, ErrKind::kNetwork, 0, "", ""},
      {{{"kind", "malformed"}}, ErrKind::kBadResponse, 0, "", ""},
  };
  auto acc = sb_->newAccount();
  auto cli = client(acc.cookies);
  auto ctx = Context::background();
  ASSERT_TRUE(cli->loadInbox(ctx).ok());
  // The same faults on each operation that goes to the service.
  const std::pair<const char*, std::function<Error()>> ops[] = {
      {"inbox", [&] { return cli->loadInbox(ctx).error(); }},
      {"tasks", [&] { return cli->executeTasks(ctx, {GetContactTask{acc.peer}}).error(); }},
      {"upload", [&] { return cli->upload(ctx, acc.thread, "a.txt", "text/plain", "x").error(); }},
      {"threads", [&] { return cli->fetchMoreThreads(ctx, 1).error(); }},
  };
  for (const auto& [op, call] : ops) {
    for (const auto& c : cases) {
      // A copy, because the same case is used again for the next operation. Naming the user keeps
      // the fault away from the other accounts of the shared process.
      json f = c.fault;
      f["op"] = op;
      f["user"] = acc.user;
      control("/control/faults", f);
      if (std::string(op) == "threads") {
        // Older thread pages ask the service only while there are any; give it some.
        auto again = client(acc.cookies);
        // The fault armed above is taken back while the threads are being made and armed again at
        // the end, so that exactly one is waiting for the call under test.
        ASSERT_TRUE(sb_->control("DELETE", "/control/faults").status == 200);
        // An inbox page holds 20 threads. The account starts with one, so 21 more make 22 and
        // leave two for fetchMoreThreads to ask for. Each round adds another 21.
        for (int i = 0; i < 21; ++i) {
          auto p = sb_->control("POST", "/control/users", {{"name", "x"}, {"login", false}}).json();
          sb_->control("POST", "/control/threads",
                       {{"type", 2}, {"participants", {acc.user, p["id"]}}});
        }
        // Loading again starts the paging over from the first 20 threads, so the next
        // fetchMoreThreads has older ones to fetch whatever the rounds before it did.
        ASSERT_TRUE(cli->loadInbox(ctx).ok());
        control("/control/faults", f);
      }
      Error e = call();
      // The code and url are read from the error that find() gives for the expected kind, whereas
      // the text is searched in the message of the whole error.
      const Error* k = find(e, c.kind);
      // Ends the test at the first wrong kind, because k is dereferenced right below. The
      // operation and the fault in the message tell which round it was.
      ASSERT_NE(k, nullptr) << op << " " << c.fault.dump() << " gave: " << e.text();
      EXPECT_EQ(k->code(), c.code) << op << " " << c.fault.dump();
      EXPECT_EQ(k->url(), c.url) << op << " " << c.fault.dump();
      EXPECT_NE(e.text().find(c.text), std::string::npos) << e.text();
    }
  }
  // With the faults used up, the operations work again.
  EXPECT_TRUE(cli->loadInbox(ctx).ok());
}

// A burst of 300 messages has to arrive as 300 tables of one message each, numbered "tin #0" to
// "tin #299". A lost, doubled or swapped frame shows as a wrong count or as a text that does not
// match its index.
TEST_F(SandboxClientTest, LivePushReachesTheHandlerInOrder) {
  Live l = connected();
  auto cursorBefore = l.cli->syncCursor(1);
  constexpr int kCount = 300;
  control("/control/messages/burst",
          {{"thread", l.acc.thread}, {"from", l.acc.peer}, {"count", kCount}, {"text", "tin"}});
  ASSERT_TRUE(l.rec->waitCount<MetaTable>(kCount));
  auto tables = l.rec->tables();
  // The wait above accepts 300 or more; this exact comparison is what catches a frame delivered
  // twice.
  ASSERT_EQ(tables.size(), size_t{kCount});
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(tables[i].newMessages.size(), 1u);
    EXPECT_EQ(tables[i].newMessages[0].row.text, "tin #" + std::to_string(i));
    EXPECT_EQ(tables[i].newMessages[0].row.senderId, l.acc.peer);
    // A new message also updates its thread, and both rows come in the same table.
    ASSERT_EQ(tables[i].threadUpserts.size(), 1u);
  }
  // Only a difference is checked, as the cursor's form is the server's business.
  EXPECT_NE(l.cli->syncCursor(1), cursorBefore);
}

// One control call per case, and for each the single table it must cause. The cases share one
// account, thread and message, so they build on each other and their order counts.
TEST_F(SandboxClientTest, WorldChangesArriveAsTheirRowKinds) {
  Live l = connected();
  // The message that the reaction, edit and unsend cases refer to by its id. Its own table is
  // awaited before the cases start, so that it is part of the starting count.
  auto sent = control("/control/messages",
                      {{"thread", l.acc.thread}, {"from", l.acc.peer}, {"text", "gốc"}});
  std::string mid = sent["id"];
  ASSERT_TRUE(l.rec->waitCount<MetaTable>(1));

  struct Case {
    const char* what;
    const char* path;
    json body;
    // Looks at the table of this change alone. The at() calls in the checks throw when a row is
    // absent, which gtest reports as a failure of the test instead of reading past the end.
    std::function<bool(const SyncTable&)> check;
  };
  const int64_t th = l.acc.thread, peer = l.acc.peer, me = l.acc.user;
  // Made ahead of the table because two cases use it: one adds this user as a contact, the next
  // renames it.
  const int64_t friendId = control("/control/users", {{"name", "Bạn Mới"}, {"login", false}})["id"];
  // The blob types of a message's attachments, in row order.
  auto blobTypes = [](const SyncTable& t) {
    std::vector<int64_t> types;
    for (const auto& b : t.newMessages.at(0).blobs) types.push_back(b.attachmentType);
    return types;
  };
  using Types = std::vector<int64_t>;
  // Three orders must be kept when cases are added. The contact is added under its first name
  // before it is renamed, the reaction, edit and unsend need the message while it exists, and
  // deleting the thread comes last because the other cases need it.
  const Case cases[] = {
      {"photo",
       "/control/messages",
       {{"thread", th}, {"from", peer}, {"kind", "photo"}},
       [](const SyncTable& t) {
         // The size check comes first and guards the plain index two lines down.
         return t.newMessages.size() == 1 &&
                t.newMessages[0].blobs.at(0).attachmentType == kBlobImage &&
                !t.newMessages[0].blobs[0].previewUrl.empty();
       }},
      {"video",
       "/control/messages",
       {{"thread", th}, {"from", peer}, {"kind", "video"}},
       [](const SyncTable& t) {
         return t.newMessages.at(0).blobs.at(0).attachmentType == kBlobVideo;
       }},
      {"audio",
       "/control/messages",
       {{"thread", th}, {"from", peer}, {"kind", "audio"}},
       [](const SyncTable& t) {
         return t.newMessages.at(0).blobs.at(0).attachmentType == kBlobVoiceClip &&
                !t.newMessages[0].blobs[0].playableUrl.empty();
       }},
      {"file",
       "/control/messages",
       {{"thread", th}, {"from", peer}, {"kind", "file"}, {"file_name", "hop-dong.docx"}},
       [](const SyncTable& t) {
         return t.newMessages.at(0).blobs.at(0).fileName == "hop-dong.docx";
       }},
      {"sticker",
       "/control/messages",
       {{"thread", th}, {"from", peer}, {"kind", "sticker"}},
       [](const SyncTable& t) { return !t.newMessages.at(0).stickers.at(0).imageUrl.empty(); }},
      {"link",
       "/control/messages",
       {{"thread", th},
        {"from", peer},
        {"kind", "link"},
        {"url", "https://vd.vn"},
        {"title", "Tin"}},
       [](const SyncTable& t) {
         return t.newMessages.at(0).xmas.at(0).actionUrl == "https://vd.vn" &&
                t.newMessages[0].xmas[0].titleText == "Tin";
       }},
      {"animated image",
       "/control/messages",
       {{"thread", th}, {"from", peer}, {"kind", "gif"}},
       [&](const SyncTable& t) {
         // Comparing the whole list of types also proves that there is no second blob, which
         // looking at the first one would not.
         return blobTypes(t) == Types{kBlobAnimatedImage} &&
                !t.newMessages[0].blobs[0].playableUrl.empty();
       }},
      {"audio file",
       "/control/messages",
       {{"thread", th}, {"from", peer}, {"kind", "audio_file"}},
       [&](const SyncTable& t) { return blobTypes(t) == Types{kBlobAudio}; }},
      {"ephemeral photo",
       "/control/messages",
       {{"thread", th}, {"from", peer}, {"kind", "photo"}, {"ephemeral", true}},
       [&](const SyncTable& t) { return blobTypes(t) == Types{kBlobEphemeralImage}; }},
      {"ephemeral video",
       "/control/messages",
       {{"thread", th}, {"from", peer}, {"kind", "video"}, {"ephemeral", true}},
       [&](const SyncTable& t) { return blobTypes(t) == Types{kBlobEphemeralVideo}; }},
      {"blob type the service does not name",
       "/control/messages",
       {{"thread", th},
        {"from", peer},
        {"kind", "blob"},
        {"blob_type", 7},
        {"url", "https://x.vn/a"}},
       [&](const SyncTable& t) {
         // A type number without a constant here has to come through unchanged, together with its
         // url.
         return blobTypes(t) == Types{7} &&
                t.newMessages[0].blobs[0].playableUrl == "https://x.vn/a";
       }},
      {"plain attachment",
       "/control/messages",
       {{"thread", th},
        {"from", peer},
        {"kind", "plain"},
        {"title", "Vị trí"},
        {"url", "https://b.vn"}},
       [](const SyncTable& t) {
         // A plain attachment has a list of its own and does not show up among the blobs.
         const auto& a = t.newMessages.at(0).attachments;
         return a.size() == 1 && a[0].titleText == "Vị trí" && a[0].actionUrl == "https://b.vn";
       }},
      {"video with sticker",
       "/control/messages",
       {{"thread", th},
        {"from", peer},
        {"kind", "video"},
        {"attachments", json::array({json{{"kind", "sticker"}}})}},
       [&](const SyncTable& t) {
         // The message's own kind gives the first attachment and the "attachments" array adds the
         // rest; here they end up in two different lists of one message.
         return blobTypes(t) == Types{kBlobVideo} && t.newMessages[0].stickers.size() == 1;
       }},
      {"several attachments, one message",
       "/control/messages",
       {{"thread", th},
        {"from", peer},
        {"text", "ảnh chuyến đi"},
        {"attachments", json::array({json{{"kind", "photo"}},
                                     json{{"kind", "photo"}, {"url", "https://x.vn/2.jpg"}},
                                     json{{"kind", "video"}, {"ephemeral", true}},
                                     json{{"kind", "file"}, {"file_name", "ve.pdf"}},
                                     json{{"kind", "link"}, {"url", "https://tin.vn"}},
                                     json{{"kind", "plain"}, {"title", "Ghi chú"}}})}},
       [&](const SyncTable& t) {
         // Six attachments in, spread over three lists: the two photos, the video and the file
         // become blobs 0 to 3 in the order sent, the link goes to xmas and the plain one to
         // attachments. So blobs[1] is the second photo, the one with a url, and blobs[3] is the
         // file.
         const SyncMessage& m = t.newMessages.at(0);
         return t.newMessages.size() == 1 && m.row.text == "ảnh chuyến đi" &&
                blobTypes(t) == Types{kBlobImage, kBlobImage, kBlobEphemeralVideo, kBlobFile} &&
                m.blobs[1].previewUrl == "https://x.vn/2.jpg" && m.blobs[3].fileName == "ve.pdf" &&
                m.xmas.size() == 1 && m.attachments.size() == 1 && m.stickers.empty();
       }},
      {"service",
       "/control/messages",
       {{"thread", th}, {"from", peer}, {"kind", "service"}, {"text", "đã đổi ảnh"}},
       [](const SyncTable& t) { return t.newMessages.at(0).row.isAdminMessage; }},
      {"own other device",
       "/control/messages",
       {{"thread", th}, {"from", me}, {"text", "từ điện thoại"}},
       [me](const SyncTable& t) { return t.newMessages.at(0).row.senderId == me; }},
      {"reaction",
       "/control/reactions",
       {{"thread", th}, {"message", mid}, {"user", peer}, {"reaction", "❤"}},
       [&](const SyncTable& t) {
         return t.reactions.size() == 1 && t.reactions[0].messageId == mid &&
                t.reactions[0].actorId == peer && t.reactions[0].reaction == "❤";
       }},
      {"reaction removed",
       "/control/reactions",
       {{"thread", th}, {"message", mid}, {"user", peer}, {"reaction", ""}},
       [&](const SyncTable& t) { return t.reactionRemovals.size() == 1 && t.reactions.empty(); }},
      {"edit",
       "/control/edit",
       {{"thread", th}, {"message", mid}, {"text", "đã sửa"}},
       [&](const SyncTable& t) {
         return t.edits.at(0).messageId == mid && t.edits[0].text == "đã sửa";
       }},
      {"read elsewhere",
       "/control/read",
       {{"thread", th}, {"user", me}, {"watermark_ms", 4'000'000'000'000}},
       [&](const SyncTable& t) {
         // The watermark is in milliseconds and lies in the year 2096, well past the time of any
         // message sent here.
         return t.readMarks.at(0).threadKey == th &&
                t.readMarks[0].readWatermarkMs == 4'000'000'000'000;
       }},
      {"read elsewhere, second form",
       "/control/read",
       {{"thread", th}, {"user", me}, {"watermark_ms", 4'000'000'000'001}, {"v2", true}},
       [&](const SyncTable& t) {
         // The same change in the other row form, with a watermark one higher than in the case
         // before so that it still moves forward. The first form must be absent, or the change
         // would be reported twice.
         return t.readMarks.empty() && t.readMarksV2.at(0).threadKey == th &&
                t.readMarksV2[0].readWatermarkMs == 4'000'000'000'001;
       }},
      {"contact added",
       "/control/contacts",
       {{"user", me}, {"contact", friendId}},
       [&](const SyncTable& t) {
         // Adding a contact arrives as a contact check, while the rename in the next case arrives
         // as a contact replace.
         return t.contactChecks.size() == 1 && t.contactChecks[0].contactId == friendId &&
                t.contactChecks[0].name == "Bạn Mới";
       }},
      {"contact renamed",
       "/control/profile",
       {{"user", friendId}, {"name", "Bạn Cũ"}, {"avatar", "https://x.vn/a.jpg"}},
       [&](const SyncTable& t) {
         return t.contactReplaces.size() == 1 && t.contactReplaces[0].contactId == friendId &&
                t.contactReplaces[0].name == "Bạn Cũ" &&
                t.contactReplaces[0].pictureUrl == "https://x.vn/a.jpg";
       }},
      {"rename",
       "/control/rename",
       {{"thread", th}, {"name", "Tên mới"}},
       [&](const SyncTable& t) { return t.threadUpserts.at(0).threadName == "Tên mới"; }},
      {"secure mapping",
       "/control/hybrid",
       {{"thread", th}, {"secure_id", 555'000'111}},
       [&](const SyncTable& t) {
         // One control call gives three rows in one table: the mapping, the thread's authority and
         // the thread itself with a secure type. Splitting them over several tables would fail the
         // count in the loop below.
         return t.hybridThreads.at(0).threadKey == th &&
                t.hybridThreads[0].secureThreadId == 555'000'111 &&
                t.threadAuthorities.at(0).threadKey == th &&
                t.threadAuthorities[0].secureThreadId == 555'000'111 &&
                isSecureThreadType(t.threadUpserts.at(0).threadType);
       }},
      {"unsend",
       "/control/unsend",
       {{"thread", th}, {"message", mid}},
       [&](const SyncTable& t) { return t.messageDeletes.at(0).messageId == mid; }},
      {"thread deleted",
       "/control/delete_thread",
       {{"thread", th}, {"user", me}},
       [&](const SyncTable& t) { return t.threadDeletes.at(0).threadKey == th; }},
  };
  // Starts at 1, the table of the message sent before the cases.
  size_t seen = l.rec->count<MetaTable>();
  for (const auto& c : cases) {
    control(c.path, c.body);
    // Waiting here before the next call is what ties tables.back() to the current case.
    ASSERT_TRUE(l.rec->waitCount<MetaTable>(seen + 1)) << c.what;
    auto tables = l.rec->tables();
    // The wait is satisfied by one or more new tables; this demands exactly one per control call.
    // A stray extra table would also shift the case that follows.
    ASSERT_EQ(tables.size(), seen + 1) << c.what;
    EXPECT_TRUE(c.check(tables.back())) << c.what;
    seen = tables.size();
  }
}

// A later snapshot carries what control calls made: both rows of a secure mapping, and every
// attachment of a message joined to its history row.
TEST_F(SandboxClientTest, SnapshotCarriesTheSecureMappingAndEveryAttachment) {
  // The changes are made before any client of this account exists, so nothing can have come by the
  // live stream and the snapshot has to carry it all.
  auto acc = sb_->newAccount();
  control("/control/hybrid", {{"thread", acc.thread}, {"secure_id", 555'000'222}});
  std::string mid = control(
      "/control/messages",
      {{"thread", acc.thread},
       {"from", acc.peer},
       {"kind", "photo"},
       {"ephemeral", true},
       {"attachments", json::array({json{{"kind", "sticker"}}, json{{"kind", "plain"}}})}})["id"];
  auto page = client(acc.cookies)->loadInbox(Context::background());
  ASSERT_TRUE(page.ok()) << page.error().text();
  const SyncTable& t = page->table;
  ASSERT_EQ(t.hybridThreads.size(), 1u);
  EXPECT_EQ(t.hybridThreads[0].secureThreadId, 555'000'222);
  ASSERT_EQ(t.threadAuthorities.size(), 1u);
  EXPECT_EQ(t.threadAuthorities[0].threadKey, acc.thread);
  EXPECT_EQ(t.threadAuthorities[0].secureThreadId, 555'000'222);
  // Found by its id, since the message's place in the page is not what is tested. The pointer
  // leads into page->table, which lives until the end of the test.
  const SyncMessage* m = nullptr;
  for (const auto& p : t.historyPages)
    for (const auto& x : p.messages)
      if (x.row.messageId == mid) m = &x;
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->blobs.size(), 1u);
  EXPECT_EQ(m->blobs[0].attachmentType, kBlobEphemeralImage);
  EXPECT_EQ(m->stickers.size(), 1u);
  EXPECT_EQ(m->attachments.size(), 1u);
}

// Drops the stream twice and expects a disconnect and a reconnect each time, without a call from
// the test. The counts run over both rounds, so round 2 waits for the second event of each kind.
TEST_F(SandboxClientTest, ReconnectsByItselfAfterATransientDrop) {
  Live l = connected();
  for (int round = 1; round <= 2; ++round) {
    control("/control/live/drop", {{"user", l.acc.user}});
    ASSERT_TRUE(l.rec->waitCount<MetaDisconnected>(round));
    // The next drop must not be sent before the stream is back, or two drops could merge into one
    // outage.
    ASSERT_TRUE(l.rec->waitCount<MetaReconnected>(round));
  }
  // Coming back is reported as MetaReconnected; MetaConnected stays with the first time.
  EXPECT_EQ(l.rec->count<MetaConnected>(), 1u);
  EXPECT_TRUE(l.cli->waitUntilCanSend(l.ctx, 5s).ok());
  control("/control/messages", {{"thread", l.acc.thread}, {"from", l.acc.peer}, {"text", "lại"}});
  ASSERT_TRUE(l.rec->waitCount<MetaTable>(1));
  EXPECT_EQ(l.rec->tables().back().newMessages.at(0).row.text, "lại");
  // Events in the order the account expects them.
  auto ev = l.rec->events();
  EXPECT_TRUE(std::holds_alternative<MetaConnected>(ev.at(0)));
  EXPECT_TRUE(std::holds_alternative<MetaDisconnected>(ev.at(1)));
  EXPECT_TRUE(std::holds_alternative<MetaReconnected>(ev.at(2)));
}

// A frame the client can't read is passed over; the frames before and after it arrive, and the
// stream stays up (reconnecting would only bring the broken frame again).
TEST_F(SandboxClientTest, BrokenFramesAreSkippedAndTheirNeighboursArrive) {
  // From text that is no JSON, over rows with a wrongly typed or absent field, to JSON without a
  // table, without a type or without an object. The third one puts a complete deleteThread row
  // beside an incomplete message row: the frame has to be dropped whole, since a table holding
  // just the delete would fail at newMessages.at(0) below.
  const char* lines[] = {
      "this is not json",
      R"({"type":"table","cursor":"x","table":{"insertMessage":[{"thread_key":"1"}]}})",
      R"({"type":"table","cursor":"x","table":{"deleteThread":[{"thread_key":1}],"insertMessage":[{"thread_key":1}]}})",
      R"({"type":"table"})",
      R"({"no":"type"})",
      R"([1,2,3])",
  };
  Live l = connected();
  std::vector<std::string> sent;
  // Sends a good message and notes its text, so that sent becomes the list of what must arrive, in
  // order.
  auto deliver = [&](const std::string& text) {
    control("/control/messages", {{"thread", l.acc.thread}, {"from", l.acc.peer}, {"text", text}});
    sent.push_back(text);
  };
  // Each broken line follows a good message and is followed by another one. Six lines make six
  // good messages, and the last deliver brings the total to seven.
  for (const char* line : lines) {
    deliver(std::string("trước ") + line);
    control("/control/live/raw", {{"user", l.acc.user}, {"line", line}});
  }
  deliver("sau cùng");
  ASSERT_TRUE(l.rec->waitCount<MetaTable>(sent.size()));
  std::vector<std::string> got;
  for (const auto& t : l.rec->tables()) got.push_back(t.newMessages.at(0).row.text);
  // Equality of the lists covers loss, doubling and order in one comparison.
  EXPECT_EQ(got, sent);
  EXPECT_EQ(l.rec->count<MetaDisconnected>(), 0u);
  EXPECT_EQ(l.rec->count<MetaReconnected>(), 0u);
}

// What the account's user got while its stream was down comes when the stream is back, once
// and in order; the changes the client made itself are not echoed.
TEST_F(SandboxClientTest, AReconnectResumesWhereTheStreamLeftOff) {
  Live l = connected();
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    // The next stream request waits a while: the messages land while no stream is open.
    control("/control/faults",
            {{"op", "live"}, {"user", l.acc.user}, {"kind", "slow"}, {"delay_ms", 800}});
    // Dropped only after the slow fault is armed: the client tries again within tens of
    // milliseconds, and an attempt made before the fault was in place would not be held up.
    control("/control/live/drop", {{"user", l.acc.user}});
    for (int i = 0; i < 5; ++i) {
      control("/control/messages", {{"thread", l.acc.thread},
                                    {"from", l.acc.peer},
                                    {"text", "vắng " + std::to_string(round * 10 + i)}});
    }
    ASSERT_TRUE(l.rec->waitCount<MetaReconnected>(round));
    // Five more tables per round. The texts are "vắng 10" to "vắng 14" in the first round and
    // "vắng 20" to "vắng 24" in the second, so a message replayed from an earlier round would be
    // recognised.
    ASSERT_TRUE(l.rec->waitCount<MetaTable>(5 * round));
  }
  // The client's own send is not replayed to it.
  SendMessageTask own;
  // This client sends the message itself while its stream is up; the drop after it would bring the
  // message back if the replay did not leave it out.
  own.threadId = l.acc.thread;
  own.offlineThreadingId = newOfflineThreadingId();
  own.text = "của tôi";
  auto sent = l.cli->executeTasks(l.ctx, {own});
  ASSERT_TRUE(sent.ok()) << sent.error().text();
  control("/control/live/drop", {{"user", l.acc.user}});
  ASSERT_TRUE(l.rec->waitCount<MetaReconnected>(3));
  control("/control/messages", {{"thread", l.acc.thread}, {"from", l.acc.peer}, {"text", "hết"}});
  // Ten missed messages and the closing one. An echo of the client's own send would come before
  // "hết" and show up in the comparison below.
  ASSERT_TRUE(l.rec->waitCount<MetaTable>(11));

  std::vector<std::string> got;
  for (const auto& t : l.rec->tables()) {
    for (const auto& m : t.newMessages) got.push_back(m.row.text);
  }
  std::vector<std::string> want;
  for (int round = 1; round <= 2; ++round) {
    for (int i = 0; i < 5; ++i) want.push_back("vắng " + std::to_string(round * 10 + i));
  }
  want.push_back("hết");
  EXPECT_EQ(got, want);
  // The client kept its place each time; being asked for a snapshot would mean that the server
  // could no longer resume it.
  EXPECT_EQ(l.rec->count<MetaSnapshotNeeded>(), 0u);
}

// With more missed than the sandbox keeps, the stream says so and starts afresh at once; the
// account fetches what it missed.
TEST_F(SandboxClientTest, AStreamTooFarBehindAsksForASnapshot) {
  // Needs a process of its own, as the log length is a start option: with 3 frames kept, the five
  // messages missed below no longer fit.
  SandboxProcess small("demo", {"--ping-ms", "200", "--live-log", "3"});
  ASSERT_TRUE(small.ok()) << small.process().stderrText();
  auto acc = small.newAccount();
  SandboxClientOptions opt;
  // The same timings as in client(), which can't be used here because it is tied to the shared
  // process.
  opt.idleTimeout = 3s;
  opt.reconnectMin = 20ms;
  opt.reconnectMax = 500ms;
  auto cli = makeSandboxMessengerFactory(small.url(), opt)
                 ->create(makeCookies(acc.cookies, "", false), Logger(LogLevel::kWarn));
  Recorder rec;
  auto ctx = Context::background();
  ASSERT_TRUE(cli->loadInbox(ctx).ok());
  cli->setEventHandler(rec.handler());
  ASSERT_TRUE(cli->connect(ctx).ok());
  ASSERT_TRUE(rec.waitCount<MetaConnected>(1));
  // Does for the small process what control() does for the shared one; the answers are not needed.
  auto ctl = [&](const std::string& path, const json& body) {
    auto a = small.control("POST", path, body);
    EXPECT_EQ(a.status, 200) << path << " " << a.body;
  };
  // The stream stays refused until all five are sent, however slow the machine.
  ctl("/control/faults",
      {{"op", "live"}, {"user", acc.user}, {"kind", "refuse"}, {"count", 100000}});
  ctl("/control/live/drop", {{"user", acc.user}});
  // The messages may go out only once the stream is known to be down, otherwise some could still
  // be delivered live.
  ASSERT_TRUE(rec.waitCount<MetaDisconnected>(1));
  for (int i = 0; i < 5; ++i) {
    ctl("/control/messages", {{"thread", acc.thread}, {"from", acc.peer}, {"text", "mất"}});
  }
  // Lets the next attempt through. The client comes back by itself, five messages behind a log of
  // three.
  auto cleared = small.control("DELETE", "/control/faults", json::object());
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  ASSERT_TRUE(rec.waitCount<MetaSnapshotNeeded>(1));
  ASSERT_TRUE(rec.waitCount<MetaReconnected>(1));
  // Sent after the reconnect, so it travels on the new stream and marks where delivery starts
  // again.
  ctl("/control/messages", {{"thread", acc.thread}, {"from", acc.peer}, {"text", "mới"}});
  ASSERT_TRUE(rec.waitCount<MetaTable>(1));
  auto tables = rec.tables();
  EXPECT_EQ(tables.size(), 1u) << "the frames past the log are not half-replayed";
  EXPECT_EQ(tables.back().newMessages.at(0).row.text, "mới");
  // Reported in order: the outage, the lost place, the stream back.
  auto ev = rec.events();
  // Index 0 is the MetaConnected from the start of the test.
  EXPECT_TRUE(std::holds_alternative<MetaDisconnected>(ev.at(1)));
  EXPECT_TRUE(std::holds_alternative<MetaSnapshotNeeded>(ev.at(2)));
  EXPECT_TRUE(std::holds_alternative<MetaReconnected>(ev.at(3)));
  // The recorder was declared after the client and would be destroyed before it. Letting go of the
  // client here ends its task while the recorder still exists, and before the server stops.
  cli.reset();
  // The suite's teardown covers the shared process only, so this one's exit code is checked here.
  EXPECT_EQ(stopProcess(small.process()), 0) << small.process().stderrText();
}

// A drop marked permanent must be the last thing reported: the error arrives with its kind and
// url, sending is no longer possible, and no reconnect follows.
TEST_F(SandboxClientTest, PermanentErrorEndsTheConnection) {
  Live l = connected();
  control("/control/live/drop",
          {{"user", l.acc.user},
           {"permanent", true},
           {"error", {{"kind", "checkpoint"}, {"url", "https://verify/me"}}}});
  ASSERT_TRUE(l.rec->waitCount<MetaPermanentError>(1));
  auto ev = l.rec->events();
  // Refers into ev, which is why the copy from events() is kept in a local. Using back() also
  // checks that nothing was recorded after the error.
  const auto& pe = std::get<MetaPermanentError>(ev.back());
  ASSERT_TRUE(is(pe.error, ErrKind::kCheckpoint)) << pe.error.text();
  EXPECT_EQ(find(pe.error, ErrKind::kCheckpoint)->url(), "https://verify/me");
  EXPECT_FALSE(l.cli->waitUntilCanSend(l.ctx, 300ms).ok());
  EXPECT_EQ(l.rec->count<MetaReconnected>(), 0u);
  // Called on a stream that is already over; it must still return.
  l.cli->disconnect();
}

// A client keeps one stream: a second connect while it runs is refused and opens none, and once
// the stream ended for good a connect opens a new one.
TEST_F(SandboxClientTest, OneStreamAtATimeAndANewOneAfterItEnded) {
  Live l = connected();
  // Asks the server how many streams the user has open. The client's own answer could not show
  // that a refused connect opened one all the same.
  auto streams = [&] {
    return sb_->control("GET", "/control/live?user=" + std::to_string(l.acc.user))
        .json()["count"]
        .get<int>();
  };
  EXPECT_FALSE(l.cli->connect(l.ctx).ok());
  EXPECT_EQ(streams(), 1);
  control("/control/live/drop",
          {{"user", l.acc.user}, {"permanent", true}, {"error", {{"kind", "checkpoint"}}}});
  ASSERT_TRUE(l.rec->waitCount<MetaPermanentError>(1));
  ASSERT_TRUE(l.cli->connect(l.ctx).ok());
  // A connect after a permanent end is a fresh start and counts as a second MetaConnected, not as
  // a reconnect.
  ASSERT_TRUE(l.rec->waitCount<MetaConnected>(2));
  EXPECT_TRUE(l.cli->waitUntilCanSend(l.ctx, 10s).ok());
  // Polled, as the server's count may take a moment to settle after one stream ended and another
  // began.
  EXPECT_TRUE(eventually([&] { return streams() == 1; }));
  l.cli->disconnect();
  EXPECT_FALSE(l.cli->waitUntilCanSend(l.ctx, 10ms).ok());
}

// An error frame whose object has fields of the wrong type is still a permanent error, reported
// as a bad response; decoding it must not throw inside the transfer.
TEST_F(SandboxClientTest, WrongTypedErrorFramesAreBadResponses) {
  // In the last case the kind is a valid one and only the url is a number. That too makes the
  // whole object unreadable, so the result is a bad response and not a checkpoint.
  const json errors[] = {
      {{"kind", 5}},
      {{"kind", json::array({"checkpoint"})}},
      {{"kind", "checkpoint"}, {"url", 7}},
  };
  for (const auto& e : errors) {
    // A new account and connection for each error, because the permanent error ends the stream.
    Live l = connected();
    control("/control/live/drop", {{"user", l.acc.user}, {"permanent", true}, {"error", e}});
    ASSERT_TRUE(l.rec->waitCount<MetaPermanentError>(1)) << e.dump();
    auto ev = l.rec->events();
    const auto& pe = std::get<MetaPermanentError>(ev.back());
    EXPECT_EQ(pe.error.kind(), ErrKind::kBadResponse) << e.dump() << ": " << pe.error.text();
    l.cli->disconnect();
  }
}

// An exception out of the handler, called inside the transfer, passes over that frame like a
// malformed one: the stream stays up and later frames arrive.
TEST_F(SandboxClientTest, AHandlerThatThrowsDropsTheFrameNotTheProcess) {
  auto acc = sb_->newAccount();
  Recorder rec;
  std::atomic<bool> thrown{false};
  auto cli = client(acc.cookies);
  ASSERT_TRUE(cli->loadInbox(Context::background()).ok());
  // Records first and throws afterwards, so the failing frame is in the record too. exchange(true)
  // returns false just once, so only the first table makes it throw.
  cli->setEventHandler([&thrown, record = rec.handler()](const ContextPtr& c, const MetaEvent& ev) {
    record(c, ev);
    if (std::holds_alternative<MetaTable>(ev) && !thrown.exchange(true)) {
      throw std::runtime_error("handler failed");
    }
  });
  ASSERT_TRUE(cli->connect(Context::background()).ok());
  ASSERT_TRUE(rec.waitCount<MetaConnected>(1));
  control("/control/messages", {{"thread", acc.thread}, {"from", acc.peer}, {"text", "một"}});
  // Makes sure that the second message is sent after the exception, which is the case under test.
  ASSERT_TRUE(eventually([&] { return thrown.load(); }));
  control("/control/messages", {{"thread", acc.thread}, {"from", acc.peer}, {"text", "hai"}});
  // Searches by text, as the recorder also holds the table whose handling threw.
  ASSERT_TRUE(eventually([&] {
    for (const auto& t : rec.tables()) {
      for (const auto& m : t.newMessages) {
        if (m.row.text == "hai") return true;
      }
    }
    return false;
  }));
  // One table for "một" and one for "hai". A third would mean that the frame was handed over again
  // after the exception.
  EXPECT_EQ(rec.count<MetaTable>(), 2u) << "each frame handed over once";
  EXPECT_EQ(rec.count<MetaReconnected>(), 0u);
  cli->disconnect();
}

// Sorts the faults by what the client does with them: a bad token, a service code or a 401 ends
// the connection for good, while a 503, a refused answer or a rate limit is retried until the
// stream is up.
TEST_F(SandboxClientTest, FaultsOnTheLiveConnection) {
  struct Case {
    json fault;
    bool permanent;
    // Compared only for the permanent cases; the others report no error of this sort and have
    // kNone.
    ErrKind kind;
  };
  const Case cases[] = {
      {{{"kind", "token_invalid"}}, true, ErrKind::kTokenInvalid},
      {{{"kind", "service_code"}, {"code", 1357053}}, true, ErrKind::kServiceCode},
      {{{"kind", "http_status"}, {"code", 401}}, true, ErrKind::kHttpStatus},
      {{{"kind", "http_status"}, {"code", 503}}, false, ErrKind::kNone},
      {{{"kind", "refuse"}}, false, ErrKind::kNone},
      {{{"kind", "rate_limited"}, {"count", 2}}, false, ErrKind::kNone},
  };
  for (const auto& c : cases) {
    auto acc = sb_->newAccount();
    Recorder rec;
    auto cli = client(acc.cookies);
    ASSERT_TRUE(cli->loadInbox(Context::background()).ok());
    cli->setEventHandler(rec.handler());
    json f = c.fault;
    f["op"] = "live";
    f["user"] = acc.user;
    // Armed before connect, so that it hits the very first attempt.
    control("/control/faults", f);
    // Succeeds even though the stream is about to fail: the outcome of the attempt comes through
    // the handler, not as the result of connect.
    ASSERT_TRUE(cli->connect(Context::background()).ok());
    if (c.permanent) {
      ASSERT_TRUE(rec.waitCount<MetaPermanentError>(1)) << c.fault.dump();
      auto ev = rec.events();
      EXPECT_TRUE(is(std::get<MetaPermanentError>(ev.back()).error, c.kind)) << c.fault.dump();
      EXPECT_EQ(rec.count<MetaConnected>(), 0u);
    } else {
      // One disconnect for the outage, then the connection comes up.
      ASSERT_TRUE(rec.waitCount<MetaConnected>(1)) << c.fault.dump();
      // In the rate_limited case two attempts in a row fail, and still the outage is reported
      // once.
      EXPECT_EQ(rec.count<MetaDisconnected>(), 1u) << c.fault.dump();
      EXPECT_TRUE(std::holds_alternative<MetaDisconnected>(rec.events().front()));
    }
    cli->disconnect();
  }
}

// Sends each sort of task and compares what the server recorded with what was put in, then tries
// two tasks that the service refuses.
TEST_F(SandboxClientTest, TasksAreRecordedWithTheirFields) {
  auto acc = sb_->newAccount();
  auto cli = client(acc.cookies);
  auto ctx = Context::background();
  ASSERT_TRUE(cli->loadInbox(ctx).ok());
  // Clears the records so that the indexes used below count from the first task of this test.
  sb_->control("DELETE", "/control/records");

  SendMessageTask send;
  send.threadId = acc.thread;
  send.offlineThreadingId = newOfflineThreadingId();
  send.text = "xem https://vd.vn nhé";
  send.source = kSendSourcePending;
  send.textHasLinks = true;
  ThreadMarkReadTask read{acc.thread, 1'700'000'000'123, kSyncGroupMain};
  auto r = cli->executeTasks(ctx, {send, read});
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ((*r)->replaceOptimistic.size(), 1u);
  // The answer pairs the client's own id for the message with the id the server gave it. The
  // client's id comes back as a string, hence the conversion.
  EXPECT_EQ((*r)->replaceOptimistic[0].offlineThreadingId, std::to_string(send.offlineThreadingId));
  std::string serverId = (*r)->replaceOptimistic[0].messageId;
  EXPECT_FALSE(serverId.empty());

  // The sent message is part of the world: the next page of the thread holds it.
  auto page = cli->executeTasks(ctx, {OpenThreadTask{acc.thread, 1}});
  ASSERT_TRUE(page.ok());
  ASSERT_EQ((*page)->historyPages.size(), 1u);
  // Pages run from oldest to newest, so the message just sent is the last one.
  EXPECT_EQ((*page)->historyPages[0].messages.back().row.messageId, serverId);
  EXPECT_EQ((*page)->historyPages[0].messages.back().row.senderId, acc.user);

  FetchMessagesTask fetch{acc.thread, 1'800'000'000'000, serverId, 1, "sb:7", 0};
  ASSERT_TRUE(cli->executeTasks(ctx, {fetch}).ok());
  auto contact = cli->executeTasks(ctx, {GetContactTask{acc.peer}});
  ASSERT_TRUE(contact.ok());
  ASSERT_EQ((*contact)->contactReplaces.size(), 1u);
  EXPECT_EQ((*contact)->contactReplaces[0].contactId, acc.peer);
  ASSERT_TRUE(cli->executeTasks(ctx, {DeleteMessageTask{serverId}}).ok());
  ASSERT_TRUE(cli->executeTasks(ctx, {DeleteThreadTask{acc.thread, 0, 1}}).ok());

  json tasks = sb_->control("GET", "/control/tasks?user=" + std::to_string(acc.user)).json();
  // In the order they were executed: send, mark read, open thread, fetch messages, get contact,
  // delete message, delete thread, at indexes 0 to 6. The first two went out in one call and are
  // recorded as two tasks.
  ASSERT_EQ(tasks.size(), 7u) << tasks.dump();
  const json& s = tasks[0];
  EXPECT_EQ(s["type"], "send_message");
  EXPECT_EQ(s["thread_id"], acc.thread);
  EXPECT_EQ(s["otid"], send.offlineThreadingId);
  EXPECT_EQ(s["text"], send.text);
  // Set above from kSendSourcePending; the literal pins the number that goes over the wire, so a
  // changed constant fails here.
  EXPECT_EQ(s["source"], 65546);
  // This and the next two were not set on the task, so the lines pin what a send carries by
  // default.
  EXPECT_EQ(s["initiating_source"], 1);
  EXPECT_EQ(s["send_type"], 1);
  EXPECT_EQ(s["sync_group"], 1);
  EXPECT_EQ(s["text_has_links"], true);
  EXPECT_EQ(tasks[1]["type"], "mark_thread_read");
  EXPECT_EQ(tasks[1]["last_read_watermark_ms"], 1'700'000'000'123);
  EXPECT_EQ(tasks[3]["type"], "fetch_messages");
  EXPECT_EQ(tasks[3]["reference_message_id"], serverId);
  EXPECT_EQ(tasks[3]["reference_time_ms"], 1'800'000'000'000);
  EXPECT_EQ(tasks[3]["cursor"], "sb:7");
  EXPECT_EQ(tasks[3]["direction"], 0);
  EXPECT_EQ(tasks[5]["message_id"], serverId);
  EXPECT_EQ(tasks[6]["type"], "delete_thread");
  EXPECT_EQ(tasks[6]["remove_type"], 0);

  // A peer's message cannot be unsent; an unknown thread is a service error.
  auto peerMsg =
      control("/control/messages", {{"thread", acc.thread}, {"from", acc.peer}, {"text", "x"}});
  auto refused = cli->executeTasks(ctx, {DeleteMessageTask{peerMsg["id"]}});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(is(refused.error(), ErrKind::kServiceCode));
  auto unknown = cli->executeTasks(ctx, {ThreadMarkReadTask{424242, 1, 1}});
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(is(unknown.error(), ErrKind::kServiceCode));
}

// A look-up of someone the service can't name answers no table at all, which the client keeps
// apart from a table that changes nothing.
TEST_F(SandboxClientTest, ContactLookupOfNobodyAnswersNoTable) {
  auto acc = sb_->newAccount();
  auto cli = client(acc.cookies);
  auto ctx = Context::background();
  ASSERT_TRUE(cli->loadInbox(ctx).ok());
  auto nameless = sb_->control("POST", "/control/users", {{"name", "x"}, {"login", false}}).json();
  int64_t nobody = nameless["id"];
  sb_->control("POST", "/control/profile", {{"user", nobody}, {"name", ""}});
  struct Case {
    const char* what;
    std::vector<MessengerTask> tasks;
    // Whether the answer must hold a table. One known person beside an unknown one is enough for
    // it, and so is a read mark that changes nothing.
    bool table;
  };
  const Case cases[] = {
      {"known person", {GetContactTask{acc.peer}}, true},
      {"unknown person", {GetContactTask{987654321}}, false},
      {"nameless person", {GetContactTask{nobody}}, false},
      {"unknown beside a known one", {GetContactTask{987654321}, GetContactTask{acc.peer}}, true},
      {"read mark changing nothing", {ThreadMarkReadTask{acc.thread, 1'700'000'000'000, 1}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = cli->executeTasks(ctx, c.tasks);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->has_value(), c.table);
  }
}

TEST_F(SandboxClientTest, UploadsAreRecordedAndSendable) {
  Live other = connected();  // the same user's other device
  // A second client on the same account does the uploading. The acting client gets no echo of its
  // own sends, so the result is watched on the other device's stream.
  auto cli = client(other.acc.cookies);
  auto ctx = Context::background();
  ASSERT_TRUE(cli->loadInbox(ctx).ok());
  struct Case {
    const char* name;
    const char* mime;
    // Names the id field of UploadedMedia that this sort of file has to fill, so that one loop
    // body can check all five.
    int64_t UploadedMedia::*slot;
    int64_t blobType;
  };
  const Case cases[] = {
      {"photo.jpg", "image/jpeg", &UploadedMedia::imageId, kBlobImage},
      {"video.mp4", "video/mp4", &UploadedMedia::videoId, kBlobVideo},
      {"a.gif", "image/gif", &UploadedMedia::gifId, kBlobAnimatedImage},
      {"ghi âm.m4a", "audio/mp4", &UploadedMedia::audioId, kBlobAudio},
      {"báo cáo.pdf", "application/pdf", &UploadedMedia::fileId, kBlobFile},
  };
  size_t i = 0;
  for (const auto& c : cases) {
    // The size grows by one per case, so the size on record belongs to this upload and to no
    // earlier one.
    std::string data(1000 + i, 'x');
    auto up = cli->upload(ctx, other.acc.thread, c.name, c.mime, data);
    ASSERT_TRUE(up.ok()) << up.error().text();
    int64_t id = (*up).*c.slot;
    ASSERT_NE(id, 0) << c.name;
    // The sum over all five fields equals the one expected id, so the other four stayed zero.
    EXPECT_EQ(up->imageId + up->videoId + up->gifId + up->audioId + up->fileId, id) << c.name;

    json rec =
        sb_->control("GET", "/control/uploads?user=" + std::to_string(other.acc.user)).json();
    // The records pile up over the loop, and the current upload is the last of them.
    ASSERT_EQ(rec.size(), i + 1);
    EXPECT_EQ(rec.back()["name"], c.name);
    EXPECT_EQ(rec.back()["mime"], c.mime);
    EXPECT_EQ(rec.back()["size"], data.size());
    EXPECT_EQ(rec.back()["thread"], other.acc.thread);

    // Sends the uploaded file by its id, which proves that the id is usable and that the server
    // remembers which type of attachment it stands for.
    SendMessageTask send;
    send.threadId = other.acc.thread;
    send.offlineThreadingId = newOfflineThreadingId();
    send.sendType = kSendTypeAttachment;
    send.attachmentIds = {id};
    ASSERT_TRUE(cli->executeTasks(ctx, {send}).ok());
    ASSERT_TRUE(other.rec->waitCount<MetaTable>(i + 1)) << c.name;
    const SyncTable t = other.rec->tables().back();
    ASSERT_EQ(t.newMessages.size(), 1u);
    EXPECT_EQ(t.newMessages[0].row.senderId, other.acc.user);
    ASSERT_EQ(t.newMessages[0].blobs.size(), 1u);
    EXPECT_EQ(t.newMessages[0].blobs[0].attachmentType, c.blobType) << c.name;
    EXPECT_EQ(t.newMessages[0].blobs[0].fileName, c.name);
    ++i;
  }
}

TEST_F(SandboxClientTest, OtherDevicesSeeTheChangeTheActingOneDoesNot) {
  Live a = connected();
  // A second device of the same account, with a client and a recorder of its own.
  Live b = connected(&a.acc);
  auto ctx = Context::background();
  SendMessageTask send;
  send.threadId = a.acc.thread;
  send.offlineThreadingId = newOfflineThreadingId();
  send.text = "từ máy A";
  ASSERT_TRUE(a.cli->executeTasks(ctx, {send, ThreadMarkReadTask{a.acc.thread, 42, 1}}).ok());
  // Two tasks in one call give the other device two tables, in the order of the tasks.
  ASSERT_TRUE(b.rec->waitCount<MetaTable>(2));
  auto bt = b.rec->tables();
  EXPECT_EQ(bt[0].newMessages.at(0).row.text, "từ máy A");
  EXPECT_EQ(bt[1].readMarks.at(0).threadKey, a.acc.thread);
  // A peer message afterwards is the first table A sees: its own actions were not echoed.
  control("/control/messages", {{"thread", a.acc.thread}, {"from", a.acc.peer}, {"text", "đáp"}});
  ASSERT_TRUE(a.rec->waitCount<MetaTable>(1));
  EXPECT_EQ(a.rec->tables().front().newMessages.at(0).row.text, "đáp");
}

// Sets up 45 messages in one thread and 24 threads beside the account's first one, so that both
// histories are longer than a page of 20.
TEST_F(SandboxClientTest, OlderMessagesAndOlderThreadsComeInPages) {
  auto acc = sb_->newAccount();
  control("/control/messages/burst",
          {{"thread", acc.thread}, {"from", acc.peer}, {"count", 45}, {"text", "cũ"}});
  for (int i = 0; i < 24; ++i) {
    auto p = sb_->control("POST", "/control/users", {{"name", "Nhóm"}, {"login", false}}).json();
    control("/control/threads", {{"type", 2}, {"participants", {acc.user, p["id"]}}});
  }
  auto cli = client(acc.cookies);
  auto ctx = Context::background();
  auto page = cli->loadInbox(ctx);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->table.threadReplaces.size(), 20u);

  // History backwards from the newest message the inbox gave.
  const HistoryPage* hp = nullptr;
  // Keeps the page of the wanted thread and passes over the others. The pointer leads into page,
  // which must stay alive while it is used.
  for (const auto& p : page->table.historyPages) hp = p.threadKey == acc.thread ? &p : hp;
  ASSERT_NE(hp, nullptr);
  ASSERT_EQ(hp->messages.size(), 20u);
  EXPECT_TRUE(hp->range.hasMoreBefore);
  // The burst numbers from 0, so of 45 messages the newest is #44 and the inbox page holds #25 to
  // #44.
  EXPECT_EQ(hp->messages.back().row.text, "cũ #44");
  std::vector<int> sizes;
  auto oldest = hp->messages.front().row;
  while (true) {
    // Asks for what lies before the oldest message known so far. The reference message itself is
    // not sent again, or the sizes checked below would not come out even.
    auto r = cli->executeTasks(
        ctx, {FetchMessagesTask{acc.thread, oldest.timestampMs, oldest.messageId, 1, "", 0}});
    ASSERT_TRUE(r.ok());
    ASSERT_EQ((*r)->historyPages.size(), 1u);
    const auto& p = (*r)->historyPages[0];
    sizes.push_back(static_cast<int>(p.messages.size()));
    // Must come before front() is used, which an empty page does not have.
    if (p.messages.empty()) break;
    oldest = p.messages.front().row;
    if (!p.range.hasMoreBefore) {
      EXPECT_EQ(oldest.text, "cũ #0");
      break;
    }
  }
  // Of the 45 messages 20 came with the inbox; the other 25 come as #5 to #24 and then #0 to #4.
  EXPECT_EQ(sizes, (std::vector<int>{20, 5}));

  // Older threads: 25 in all, 20 in the inbox, then 5, then none.
  auto more = cli->fetchMoreThreads(ctx, 1);
  ASSERT_TRUE(more.ok());
  ASSERT_TRUE(more->has_value());
  EXPECT_EQ((*more)->threadReplaces.size(), 5u);
  auto none = cli->fetchMoreThreads(ctx, 1);
  ASSERT_TRUE(none.ok());
  // Running out of threads is a success without a table, not an error.
  EXPECT_FALSE(none->has_value());
}

TEST_F(SandboxClientTest, CancellationEndsWaitsAndTheConnection) {
  auto acc = sb_->newAccount();
  auto cli = client(acc.cookies);
  // A slow answer ends with the context.
  control("/control/faults",
          {{"op", "inbox"}, {"kind", "slow"}, {"delay_ms", 60000}, {"user", acc.user}});
  auto ctx = Context::background();
  // Takes its own copy of the context pointer and cancels after 100 ms, long before the 60 s
  // answer is due. The call can end early only by noticing the cancellation.
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(100ms);
    ctx->cancel();
  });
  auto r = cli->loadInbox(ctx);
  // Joined before the first ASSERT: returning from the test with a thread still joinable would
  // terminate the process.
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is(r.error(), ErrKind::kCancelled)) << r.error().text();
  // The context stays cancelled, so nothing new can be started with it.
  EXPECT_FALSE(cli->connect(ctx).ok());

  // Cancelling connect's context ends the live connection.
  Live l = connected(&acc);
  // A child of l.ctx, so cancelling it ends the second client's stream and leaves the first one's
  // running.
  auto connCtx = Context::withCancel(l.ctx);
  Recorder rec;
  auto cli2 = client(acc.cookies);
  ASSERT_TRUE(cli2->loadInbox(l.ctx).ok());
  cli2->setEventHandler(rec.handler());
  ASSERT_TRUE(cli2->connect(connCtx).ok());
  ASSERT_TRUE(rec.waitCount<MetaConnected>(1));
  // Both streams must be open on the server before one is cancelled, or the count of 0 further
  // down would say nothing about the first.
  EXPECT_TRUE(eventually([&] {
    return sb_->control("GET", "/control/live?user=" + std::to_string(acc.user)).json()["count"] ==
           2;
  }));
  connCtx->cancel();
  auto waitCtx = Context::background();
  // The wait has an uncancelled context of its own, so its failure comes from the connection and
  // not from the wait being cancelled.
  EXPECT_TRUE(eventually([&] { return !cli2->waitUntilCanSend(waitCtx, 10ms).ok(); }));
  // A wait for readiness ends with its context too.
  auto cancelled = Context::background();
  cancelled->cancel();
  // Would be allowed to take 10 s, but its context is cancelled before it begins.
  auto w = cli2->waitUntilCanSend(cancelled, 10s);
  ASSERT_FALSE(w.ok());
  cli2->disconnect();
  // Ending the connection by its context is the caller's wish and is reported neither as an outage
  // nor as an error.
  EXPECT_EQ(rec.count<MetaDisconnected>() + rec.count<MetaPermanentError>(), 0u);

  // disconnect of the first client returns and nothing arrives after it.
  l.cli->disconnect();
  // Read after disconnect has returned; from then on the number must not change.
  size_t before = l.rec->events().size();
  control("/control/messages", {{"thread", acc.thread}, {"from", acc.peer}, {"text", "muộn"}});
  EXPECT_TRUE(eventually([&] {
    return sb_->control("GET", "/control/live?user=" + std::to_string(acc.user)).json()["count"] ==
           0;
  }));
  EXPECT_EQ(l.rec->events().size(), before);
}

TEST_F(SandboxClientTest, RemovedHandlerGetsNothingMore) {
  Recorder next, self;  // outlive the client
  Live l = connected();
  // An empty function takes the handler out; the stream itself stays up.
  l.cli->setEventHandler({});
  size_t before = l.rec->events().size();
  control("/control/messages", {{"thread", l.acc.thread}, {"from", l.acc.peer}, {"text", "1"}});
  // Delivered but to nobody; then a new handler gets the following ones.
  EXPECT_TRUE(eventually([&] {
    // Opening the thread shows that message "1" has reached the server's world, without needing an
    // event for it. The account is fresh, so it is the only message there.
    auto t = l.cli->executeTasks(Context::background(), {OpenThreadTask{l.acc.thread, 1}});
    return t.ok() && (*t)->historyPages.at(0).messages.size() == 1;
  }));
  l.cli->setEventHandler(next.handler());
  control("/control/messages", {{"thread", l.acc.thread}, {"from", l.acc.peer}, {"text", "2"}});
  ASSERT_TRUE(next.waitCount<MetaTable>(1));
  // The first recorder got neither the message sent while no handler was set nor the one for the
  // new handler.
  EXPECT_EQ(l.rec->events().size(), before);

  // A handler may remove itself from inside a call.
  std::atomic<int> calls{0};
  // The client is captured as a plain pointer. A shared_ptr inside the client's own handler would
  // make the client keep itself alive.
  l.cli->setEventHandler([&, cli = l.cli.get()](const ContextPtr& ctx, const MetaEvent& ev) {
    ++calls;
    self.handler()(ctx, ev);
    // Replaces the handler while it is running, so setEventHandler must not wait for the current
    // call to finish.
    cli->setEventHandler({});
  });
  control("/control/messages", {{"thread", l.acc.thread}, {"from", l.acc.peer}, {"text", "3"}});
  control("/control/messages", {{"thread", l.acc.thread}, {"from", l.acc.peer}, {"text", "4"}});
  ASSERT_TRUE(self.waitCount<MetaTable>(1));
  EXPECT_TRUE(eventually([&] {
    auto t = l.cli->executeTasks(Context::background(), {OpenThreadTask{l.acc.thread, 1}});
    // Four messages were sent to the thread in this test; seeing all of them means that "4" was
    // stored as well before the calls are counted.
    return t.ok() && (*t)->historyPages.at(0).messages.size() == 4;
  }));
  EXPECT_EQ(calls.load(), 1);
}

// The server hands out a new xs and the client has to pick it up from an ordinary answer. The
// second half shows the opposite case, where the value that the client holds is revoked before it
// could learn the new one.
TEST_F(SandboxClientTest, CookieRefreshReachesTheClient) {
  auto acc = sb_->newAccount();
  auto cli = client(acc.cookies);
  auto ctx = Context::background();
  ASSERT_TRUE(cli->loadInbox(ctx).ok());
  control("/control/cookies", {{"user", acc.user}, {"xs", "xs-moi"}});
  ASSERT_TRUE(cli->loadInbox(ctx).ok());  // the old value still works once
  auto cookies = cli->currentCookies();
  ASSERT_TRUE(cookies.ok());
  // Only xs changes; the user cookie stays as it was.
  EXPECT_EQ(cookies->at("xs"), "xs-moi");
  EXPECT_EQ(cookies->at("c_user"), std::to_string(acc.user));

  control("/control/cookies", {{"user", acc.user}, {"xs", "xs-moi-hon"}, {"revoke_old", true}});
  // The client still presents the value from the first change, which revoke_old has just ended, so
  // the answer is a token error.
  auto stale = cli->loadInbox(ctx);
  ASSERT_FALSE(stale.ok());
  EXPECT_TRUE(is(stale.error(), ErrKind::kTokenInvalid));
}

// Talks to the server by plain HTTP, since the client would not build such requests. A malformed
// request must get a 4xx status and a JSON body with an "error" field, never a 5xx.
TEST_F(SandboxClientTest, MalformedRequestsGetAClear4xx) {
  std::string cookie = "c_user=100001; xs=demo-xs-100001";
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    // Whether the session cookie goes along. The /msgr paths get it so that the refusal concerns
    // the request and not a lacking login; the /control paths take none.
    bool authed;
  };
  const Case cases[] = {
      {"POST", "/msgr/tasks", "{not json", true},
      {"POST", "/msgr/tasks", R"({"tasks":[]})", true},
      {"POST", "/msgr/tasks", R"({"tasks":[{"thread_id":1}]})", true},
      {"POST", "/msgr/tasks", R"({"tasks":[{"type":"teleport"}]})", true},
      {"POST", "/msgr/tasks", R"({"tasks":[{"type":"open_thread","thread_key":"1"}]})", true},
      {"POST", "/msgr/upload?thread=1&name=a", "x", true},
      {"POST", "/msgr/threads", "[]", true},
      {"POST", "/control/messages", R"({"thread":"x"})", false},
      {"POST", "/control/faults", R"({"op":"inbox","kind":"gremlins"})", false},
      {"POST", "/control/faults", R"({"op":"inbox","kind":"http_status","code":200})", false},
      {"POST", "/control/threads", R"({"participants":[1]})", false},
      {"POST", "/control/users", "{]", false},
      {"GET", "/control/tasks?user=abc", "", false},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> h;
    if (c.authed) h["Cookie"] = cookie;
    auto a = httpCall(sb_->port(), c.method, c.path, c.body, h);
    EXPECT_GE(a.status, 400) << c.path << " " << c.body;
    EXPECT_LT(a.status, 500) << c.path << " " << c.body;
    json j = a.json();
    // An answer that is no JSON at all is caught here, before a field is looked up in it.
    ASSERT_FALSE(j.is_discarded()) << a.body;
    EXPECT_TRUE(j.contains("error")) << a.body;
  }
}

// The live task reports to a handler that lets go of the last reference to its client: the
// task cannot join itself, ends on its own and is still joined before the process exits (the
// sanitizer builds see a leaked or detached thread).
TEST_F(SandboxClientTest, ClientDroppedFromInsideItsHandlerEndsCleanly) {
  auto acc = sb_->newAccount();
  auto ctx = Context::background();
  // A shared slot that holds the only reference to the client. The test and the handler both own
  // the slot, so the handler can empty it and thereby destroy the client from inside its own call.
  auto holder = std::make_shared<std::shared_ptr<MessengerClient>>(client(acc.cookies));
  ASSERT_TRUE((*holder)->loadInbox(ctx).ok());
  // Keeps the handler from dropping the client before connect has returned; the test thread would
  // otherwise still be inside a method of an object that is gone.
  auto connectReturned = std::make_shared<Signal>();
  auto dropped = std::make_shared<Signal>();
  (*holder)->setEventHandler([=](const ContextPtr&, const MetaEvent& ev) {
    // Acts on the first connection only and lets other events pass.
    if (!std::holds_alternative<MetaConnected>(ev)) return;
    connectReturned->wait(Context::background(), 10s);
    // Also breaks the ring in which the slot holds the client, the client its handler and the
    // handler the slot.
    holder->reset();
    dropped->fire();
  });
  ASSERT_TRUE((*holder)->connect(ctx).ok());
  connectReturned->fire();
  // Waits for the handler to get past the reset, so the test does not end while the client is
  // still being destroyed.
  EXPECT_TRUE(dropped->wait(ctx, 10s));
}

}  // namespace
}  // namespace mx::test
