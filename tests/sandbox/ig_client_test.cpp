// The sandbox Instagram client against a real mxsandbox: login, the queries and mutations with
// the variables the service received, uploads, errors by kind, and hostile answers.
#include "base/base64.h"
#include "tests/sandbox/ig_fixture.h"

namespace mx::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Adds nothing of its own. The sandbox and the helpers used below come from IGSandboxTest: control
// and fault set up the service side, client makes the client under test, and calls and worldThread
// show what the service received and stored. Most tests go through these in that order.
class IGClientTest : public IGSandboxTest {};

TEST_F(IGClientTest, InboxProvesTheCookiesAndNamesViewerMailboxAndOwnId) {
  Account a = newAccount();
  // Puts one message with a known text and sender into the thread, which the checks on the
  // thread's messages rely on.
  control("/control/ig/messages", {{"thread", a.thread}, {"from", a.peer.user}, {"text", "chào"}});
  auto cli = client(a.me.cookies);
  // The client starts without its own messaging id. It learns it from the inbox answer, so the
  // value is 0 until loadInbox has succeeded.
  EXPECT_EQ(cli->ownMessagingId(), 0);
  auto inbox = cli->loadInbox(Context::background());
  ASSERT_TRUE(inbox.ok()) << inbox.error().text();
  EXPECT_EQ(inbox->viewer.userId, std::to_string(a.me.user));
  EXPECT_EQ(inbox->viewer.fullName, "Ngô Bảo Châu");
  EXPECT_FALSE(inbox->viewer.hdPictureUrl.empty());
  EXPECT_EQ(cli->ownMessagingId(), a.me.messagingId);
  // Records inside an answer can be null, so each is asserted before it is followed. A failure
  // then ends the test instead of crashing the whole run.
  ASSERT_TRUE(inbox->mailbox);
  ASSERT_EQ(inbox->mailbox->threads.size(), 1u);
  const IGThread& t = *inbox->mailbox->threads[0];
  // One thread goes by three ids, which are not interchangeable in these tests: threadDetail,
  // sendText, sendMedia and deleteThread take the id, upload takes the key, and markRead and
  // unsend take the long id.
  EXPECT_EQ(t.id, a.thread);
  EXPECT_EQ(t.threadKey, a.key);
  EXPECT_EQ(t.longId, a.longId);
  EXPECT_EQ(t.folder, "INBOX");
  EXPECT_FALSE(t.group);
  ASSERT_TRUE(t.viewer);
  EXPECT_EQ(t.viewer->messagingId, a.me.messagingId);
  ASSERT_EQ(t.participants.size(), 2u);
  ASSERT_TRUE(t.messages);
  ASSERT_EQ(t.messages->messages.size(), 1u);
  const IGMessage& m = *t.messages->messages[0];
  EXPECT_EQ(m.text, "chào");
  // The messaging id is a different number from the user id that was given to control as "from".
  EXPECT_EQ(m.senderMessagingId, a.peer.messagingId);
  EXPECT_EQ(m.threadId, a.thread);
  ASSERT_TRUE(m.sender && m.sender->user);
  EXPECT_EQ(m.sender->user->fullName, "Đặng Thái Sơn");
  auto cookies = cli->cookies();
  ASSERT_TRUE(cookies);
  EXPECT_EQ(cookies->at("ds_user_id"), std::to_string(a.me.user));
}

// Ids given to earlier users are passed over by the ones the sandbox picks, never refused.
TEST_F(IGClientTest, PickedIdsPassOverIdsGivenEarlier) {
  const Person first = newPerson("Một");
  // Two past the first and not one, because this user is made in between. If the first has id 100
  // and ids count the users made, the third would get 102, the very id given here.
  auto given = control(
      "/control/ig/users",
      {{"user_id", first.user + 2}, {"messaging_id", first.messagingId + 2}, {"full_name", "Hai"}});
  const Person next = newPerson("Ba");
  EXPECT_NE(next.user, given["user_id"]);
  EXPECT_NE(next.messagingId, given["messaging_id"]);
  EXPECT_NE(next.messagingId, first.messagingId);

  // The same for threads: a key and an id given to one are passed over by the next.
  auto firstThread = control("/control/ig/threads", {{"participants", {first.user, next.user}}});
  const std::string firstId = firstThread["id"];
  // Thread ids end in 8 digits counting the threads made: the one after next.
  std::string takenId = std::to_string(std::stoll(firstId.substr(firstId.size() - 8)) + 2);
  // stoll dropped the leading zeros, so they are put back: an id ending in 00000007 gives 7, then
  // 9, then 00000009. The sum must stay within 8 digits, or the unsigned count of zeros would wrap
  // round.
  takenId = firstId.substr(0, firstId.size() - 8) + std::string(8 - takenId.size(), '0') + takenId;
  auto givenThread = control("/control/ig/threads", {{"participants", {first.user, next.user}},
                                                     {"key", firstThread["key"].get<int64_t>() + 2},
                                                     {"id", takenId}});
  auto nextThread = control("/control/ig/threads", {{"participants", {first.user, next.user}}});
  // The key and the id were given by hand and the long id was not, yet all three must differ
  // between the two threads.
  EXPECT_NE(nextThread["key"], givenThread["key"]);
  EXPECT_NE(nextThread["id"], givenThread["id"]);
  EXPECT_NE(nextThread["long_id"], givenThread["long_id"]);
}

// A missing messaging id is not an error. The inbox loads and ownMessagingId() stays 0, so a 0
// after a successful load means "not known" and not "not loaded".
TEST_F(IGClientTest, AnAccountWithoutMessagingIdLoadsWithOwnIdZero) {
  Account a = newAccount();
  // Set before the client asks for its inbox, because the inbox answer is where the client would
  // learn the id.
  control("/control/ig/session", {{"user", a.me.user}, {"no_messaging_id", true}});
  auto cli = client(a.me.cookies);
  ASSERT_TRUE(cli->loadInbox(Context::background()).ok());
  EXPECT_EQ(cli->ownMessagingId(), 0);
}

// Each way a request can fail, as the error kind the service's code tells apart; auth problems
// also reach the handler as IGAuthError from the calling task.
TEST_F(IGClientTest, FailuresComeBackByKind) {
  struct Case {
    // The body for the fault control without its "op", which the loop adds.
    json fault;
    ErrKind kind;
    std::string text;  // in the error's text
    // Whether the handler must receive an IGAuthError for this failure.
    bool authEvent;
    // 0 means the code is not checked.
    int64_t code;
  };
  const std::string url = "https://www.instagram.com/challenge/abc/";
  // Two rows carry the text "HTTP status 401" but differ in kind. "unauthorized" is a plain
  // kHttpStatus that raises no event, while "logged_out" is kNotLoggedIn and does raise one. An
  // empty text is found in any string, so those rows check the kind and not the wording.
  const std::vector<Case> cases = {
      {{{"kind", "rate_limited"}}, ErrKind::kRateLimited, "HTTP status 429", false, 429},
      {{{"kind", "http_status"}, {"code", 400}},
       ErrKind::kHttpStatus,
       "HTTP status 400",
       false,
       400},
      {{{"kind", "unauthorized"}}, ErrKind::kHttpStatus, "HTTP status 401", false, 401},
      {{{"kind", "http_status"}, {"code", 500}},
       ErrKind::kHttpStatus,
       "HTTP status 500",
       false,
       500},
      {{{"kind", "checkpoint"}, {"url", url}}, ErrKind::kCheckpoint, "checkpoint", true, 0},
      {{{"kind", "challenge"}, {"url", url}}, ErrKind::kCheckpoint, "challenge", true, 0},
      {{{"kind", "suspended"}, {"url", url}}, ErrKind::kSuspended, "", true, 0},
      {{{"kind", "consent"}, {"url", url}}, ErrKind::kConsent, "", true, 0},
      {{{"kind", "logged_out"}}, ErrKind::kNotLoggedIn, "HTTP status 401", true, 0},
      {{{"kind", "refuse"}}, ErrKind::kNetwork, "", false, 0},
      {{{"kind", "malformed"}}, ErrKind::kBadResponse, "", false, 0},
  };
  Account a = newAccount();
  auto cli = client(a.me.cookies);
  IGRecorder rec;
  cli->setEventHandler(rec.handler());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault.dump());
    json f = c.fault;
    // Ties the fault to the one query that is made below.
    f["op"] = "IGDThreadDetailQuery";
    fault(f);
    // The recorder keeps the events of the earlier rows, so the check is on the increase. The
    // checkpoint row takes the count from 0 to 1, the challenge row from 1 to 2, and the network
    // row leaves it as it was.
    size_t before = rec.all<IGAuthError>().size();
    auto r = cli->threadDetail(Context::background(), detailOf(a.thread));
    ASSERT_FALSE(r.ok());
    // find gives the error of the wanted kind, or null if there is none. The code and the url are
    // read from that one, while the text is searched in the error as a whole.
    const Error* e = find(r.error(), c.kind);
    ASSERT_TRUE(e) << r.error().text();
    EXPECT_NE(r.error().text().find(c.text), std::string::npos) << r.error().text();
    if (c.code) {
      EXPECT_EQ(e->code(), c.code);
    }
    // These kinds send the user to a page to sort things out, so the address given with the fault
    // must reach the caller unchanged.
    if (c.kind == ErrKind::kCheckpoint || c.kind == ErrKind::kSuspended ||
        c.kind == ErrKind::kConsent) {
      EXPECT_EQ(e->url(), url);
    }
    auto auth = rec.all<IGAuthError>();
    // There is no waiting here: the event must already be recorded when threadDetail returns.
    ASSERT_EQ(auth.size(), before + (c.authEvent ? 1 : 0));
    if (c.authEvent) {
      EXPECT_TRUE(is(auth.back().error, c.kind));
    }
  }
  // rec was declared after cli and is therefore destroyed before it. Taking the handler out first
  // keeps the client from calling into a recorder that is gone.
  cli->setEventHandler({});
  // The fault was used up: the next call goes through.
  EXPECT_TRUE(cli->threadDetail(Context::background(), detailOf(a.thread)).ok());
}

TEST_F(IGClientTest, SessionsTheServiceRefusesFailTheInbox) {
  Account a = newAccount();
  auto bad = a.me.cookies;
  // The rest of the cookies stay valid, so the session id alone decides the answer.
  bad["sessionid"] = "forged";
  auto r = client(bad)->loadInbox(Context::background());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is(r.error(), ErrKind::kHttpStatus));
  EXPECT_NE(r.error().text().find("HTTP status 401"), std::string::npos);

  // The checkpoint is now a state of the user's session and not a fault tied to one operation. The
  // inbox must report it just as a query does, with the url and one event.
  control("/control/ig/session",
          {{"user", a.me.user}, {"state", "checkpoint"}, {"url", "https://ig.test/cp"}});
  auto cli = client(a.me.cookies);
  IGRecorder rec;
  cli->setEventHandler(rec.handler());
  auto cp = cli->loadInbox(Context::background());
  ASSERT_FALSE(cp.ok());
  const Error* e = find(cp.error(), ErrKind::kCheckpoint);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->url(), "https://ig.test/cp");
  EXPECT_EQ(rec.all<IGAuthError>().size(), 1u);
  cli->setEventHandler({});
}

TEST_F(IGClientTest, AnAnswerWithDataAndErrorsIsASuccessWithTheErrorsKept) {
  Account a = newAccount();
  auto cli = client(a.me.cookies);
  // The fault "data_errors" answers with the data and an error together, while "errors" further
  // down gives an answer that counts as failed. What separates success from failure is thus the
  // data, not the presence of errors.
  fault({{"op", "IGDThreadDetailQuery"}, {"kind", "data_errors"}, {"message", "partial"}});
  auto r = cli->threadDetail(Context::background(), detailOf(a.thread));
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_TRUE(r->thread);
  EXPECT_EQ(r->thread->id, a.thread);
  EXPECT_EQ(r->errors, std::vector<std::string>{"partial"});

  // The op is "graphql" here and no query's name, and the fault still meets the markRead mutation.
  fault({{"op", "graphql"}, {"kind", "errors"}, {"message", "nope"}});
  auto e = cli->markRead(Context::background(), {a.longId, "mid", ""});
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.error().text().find("nope"), std::string::npos);
}

TEST_F(IGClientTest, QueriesSendTheirVariablesAndPageNewestFirst) {
  Account a = newAccount();
  // 25 messages against a page size of 20 give one full page, "tin 24" down to "tin 5", and a
  // short one, "tin 4" down to "tin 0".
  for (int i = 0; i < 25; ++i) {
    control("/control/ig/messages",
            {{"thread", a.thread}, {"from", a.peer.user}, {"text", "tin " + std::to_string(i)}});
  }
  auto cli = client(a.me.cookies);
  const auto ctx = Context::background();

  auto detail = cli->threadDetail(ctx, detailOf(a.thread));
  ASSERT_TRUE(detail.ok() && detail->thread && detail->thread->messages);
  // A reference into detail, which has to outlive it: the end cursor is read again when the
  // variables are compared.
  const IGMessagePage& first = *detail->thread->messages;
  ASSERT_EQ(first.messages.size(), 20u);
  EXPECT_EQ(first.messages.front()->text, "tin 24");
  EXPECT_TRUE(first.hasNext);

  // The cursor that ended the first page is the start of this one, so no message is repeated or
  // skipped between "tin 5" and "tin 4".
  auto older = cli->messageList(ctx, olderOf(a.thread, first.endCursor));
  ASSERT_TRUE(older.ok() && older->page);
  ASSERT_EQ(older->page->messages.size(), 5u);
  EXPECT_EQ(older->page->messages.front()->text, "tin 4");
  EXPECT_EQ(older->page->messages.back()->text, "tin 0");
  EXPECT_FALSE(older->page->hasNext);

  auto list = cli->threadList(ctx, listOf(a.me.messagingId));
  ASSERT_TRUE(list.ok() && list->page);
  ASSERT_EQ(list->page->threads.size(), 1u);

  auto d = calls(a.me.user, "IGDThreadDetailQuery");
  ASSERT_EQ(d.size(), 1u);
  // The comparison covers the whole object, so a variable that is missing, extra or of another
  // type fails it. An unset min_sequence_id goes out as null and is not left out.
  EXPECT_EQ(d[0]["variables"], json({{"thread_id", a.thread},
                                     {"min_sequence_id", nullptr},
                                     {"initial_message_count", 20},
                                     {"chat_themes", false},
                                     {"ai_account_label", false}}));
  auto m = calls(a.me.user, "IGDMessageListOffMsysQuery");
  ASSERT_EQ(m.size(), 1u);
  // The page size is sent twice, as first and as initial_message_count.
  EXPECT_EQ(m[0]["variables"], json({{"after", first.endCursor},
                                     {"first", 20},
                                     {"thread_id", a.thread},
                                     {"initial_message_count", 20}}));
  auto l = calls(a.me.user, "IGDThreadListOffMsysPaginationQuery");
  ASSERT_EQ(l.size(), 1u);
  // A first page is asked for with an empty cursor and not null, and the viewer's numeric id is
  // sent as text.
  EXPECT_EQ(l[0]["variables"], json({{"count", 5},
                                     {"cursor", ""},
                                     {"folder", "INBOX"},
                                     {"viewer_messaging_id", std::to_string(a.me.messagingId)},
                                     {"pinned_threads", true},
                                     {"max_unread_messages", 5},
                                     {"ai_account_label", false},
                                     {"thread_list_actions", true}}));
}

// A page's cursor is a place in the list: the next page goes on after it even when the thread
// that ended the page has moved to the top since, or is in another folder (the mailbox lists
// every folder; the pages after it, the inbox).
TEST_F(IGClientTest, ThreadListPagesGoOnPastAThreadThatMovedUp) {
  Account a = newAccount();  // its thread is the newest
  std::vector<std::string> older;
  // Times this close to 1970 put the four threads behind the account's own. older[0] to older[3]
  // run from newest to oldest, and older[1], at 2500, is the one in PENDING.
  for (int64_t ms : {3000, 2500, 2000, 1000}) {
    Person p = newPerson("Người " + std::to_string(ms));
    json t = {{"participants", {a.me.user, p.user}}, {"last_activity_ms", ms}};
    if (ms == 2500) t["folder"] = "PENDING";
    older.push_back(control("/control/ig/threads", t)["id"]);
  }
  auto cli = client(a.me.cookies);
  // ASSERT cannot be used in a lambda that returns a value. A failed call is reported by EXPECT
  // and gives an empty page, so the comparisons that follow fail instead of following a null.
  auto page = [&](const std::string& folder, int count, const std::string& cursor) {
    IGThreadListVars v = listOf(a.me.messagingId);
    v.folder = folder;
    v.count = count;
    v.cursor = cursor;
    auto r = cli->threadList(Context::background(), v);
    EXPECT_TRUE(r.ok() && r->page);
    return r.ok() && r->page ? *r->page : IGThreadPage{};
  };
  auto ids = [](const IGThreadPage& p) {
    std::vector<std::string> out;
    // A null thread becomes an empty id, so it shows up as a difference instead of a crash.
    for (const auto& t : p.threads) out.push_back(t ? t->id : "");
    return out;
  };
  // The inbox threads older than both cursors used below, at 2000 and 1000. older[1] is left out
  // because of its folder.
  const std::vector<std::string> rest = {older[2], older[3]};

  auto first = page("INBOX", 2, "");
  EXPECT_EQ(ids(first), (std::vector<std::string>{a.thread, older[0]}));
  ASSERT_TRUE(first.hasNext);
  // The new message moves older[0], the thread that ended the page, to the top. A cursor read as
  // "after wherever this thread is now" would then start from the top and bring a.thread a second
  // time.
  control("/control/ig/messages", {{"thread", older[0]}, {"from", a.me.user}, {"text", "lên"}});
  auto next = page("INBOX", 2, first.endCursor);
  EXPECT_EQ(ids(next), rest);
  EXPECT_FALSE(next.hasNext);

  // An empty folder name lists all folders. This page ends on the PENDING thread at 2500, which no
  // inbox page contains, and its cursor must still lead on to the thread at 2000.
  auto everyFolder = page("", 3, "");
  EXPECT_EQ(ids(everyFolder), (std::vector<std::string>{older[0], a.thread, older[1]}));
  EXPECT_EQ(ids(page("INBOX", 5, everyFolder.endCursor)), rest);

  // A cursor that can't be read gives an empty last page. Starting again from the top would send a
  // client that pages until hasNext is false round in circles.
  auto none = page("INBOX", 5, "not a cursor");
  EXPECT_TRUE(none.threads.empty());
  EXPECT_FALSE(none.hasNext);
}

TEST_F(IGClientTest, MutationsChangeTheWorldAndAreRecorded) {
  Account a = newAccount();
  // The answer holds the id and time the service gave the message; the read marks and the refused
  // unsend below need them.
  auto in = control("/control/ig/messages",
                    {{"thread", a.thread}, {"from", a.peer.user}, {"text", "đọc chưa?"}});
  auto cli = client(a.me.cookies);
  const auto ctx = Context::background();
  const std::string me = std::to_string(a.me.user);

  ASSERT_TRUE(cli->markRead(ctx, {a.longId, in["id"], ""}).ok());
  ASSERT_TRUE(cli->markReadValidation(ctx, {a.longId, in["id"], in["timestamp_ms"], {}}).ok());
  // The user id is turned into text because JSON object keys are strings. The mark is the time of
  // the message that was read, not the time of the call.
  EXPECT_EQ(worldThread(a.thread)["read_ms"][me], in["timestamp_ms"]);

  auto sent = cli->sendText(ctx, textOf(a.thread, "7001", "rồi"));
  ASSERT_TRUE(sent.ok()) << sent.error().text();
  EXPECT_FALSE(sent->messageId.empty());
  EXPECT_GT(sent->timestampMs, 0);
  // The same offline threading id again is the same message, stored once.
  auto again = cli->sendText(ctx, textOf(a.thread, "7001", "rồi"));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->messageId, sent->messageId);

  ASSERT_TRUE(cli->unsend(ctx, {sent->messageId, a.longId}).ok());
  // Read after the unsend, so one copy of the world shows both results: the repeated send stored a
  // single message, and unsending marks that message but leaves it in the list.
  json t = worldThread(a.thread);
  size_t mine = 0;
  for (const auto& m : t["messages"]) mine += m["otid"] == "7001";
  EXPECT_EQ(mine, 1u);
  EXPECT_TRUE(t["messages"].back()["unsent"].get<bool>());

  // Someone else's message can't be unsent.
  EXPECT_FALSE(cli->unsend(ctx, {in["id"], a.longId}).ok());
  ASSERT_TRUE(cli->deleteThread(ctx, {a.thread, false}).ok());
  // Deleting hides the thread for the user who asked; the thread itself stays in the world.
  // json::array makes it plain that a list of one id is meant, where braces around a single value
  // may be taken for the value itself.
  EXPECT_EQ(worldThread(a.thread)["deleted_for"], json::array({a.me.user}));

  auto text = calls(a.me.user, "IGDirectTextSendMutation");
  // Both sends reached the service, so it is the service, and not the client, that treats the
  // repeated offline threading id as the same message.
  ASSERT_EQ(text.size(), 2u);
  EXPECT_EQ(text[0]["variables"], json({{"thread_id", a.thread},
                                        {"offline_threading_id", "7001"},
                                        {"text", "rồi"},
                                        {"send_attribution", "igd_web_chat_tab:in_thread"}}));
  EXPECT_EQ(calls(a.me.user, "useIGDMarkThreadAsReadMutation")[0]["variables"],
            json({{"thread_id", a.longId}, {"message_id", in["id"]}, {"item_id", ""}}));
  // The last argument of markReadValidation was left as {} and is absent here, whereas markRead
  // sent its empty item id as "".
  EXPECT_EQ(calls(a.me.user, "useIGDMarkThreadAsReadValidationMutation")[0]["variables"],
            json({{"thread_id", a.longId},
                  {"message_id", in["id"]},
                  {"message_timestamp_ms", in["timestamp_ms"]}}));
  // unsend was called twice. The first entry is the one for the user's own message; the refused
  // one comes after it.
  EXPECT_EQ(calls(a.me.user, "IGDMessageUnsendDialogOffMsysMutation")[0]["variables"],
            json({{"message_id", sent->messageId}, {"send_data_thread_id", a.longId}}));
  EXPECT_EQ(calls(a.me.user, "IGDInboxInfoDeleteThreadDialogOffMsysMutation")[0]["variables"],
            json({{"thread_id", a.thread}, {"move_future_requests_to_spam", false}}));
}

TEST_F(IGClientTest, UploadedFilesAreKeptAndSendAsMedia) {
  Account a = newAccount();
  auto cli = client(a.me.cookies);
  const auto ctx = Context::background();
  // The length must be given because the text holds a zero byte, where a C string would end: 4
  // bytes, " photo " with 7, the zero byte and " bytes" with 6 make 18. If an edit changes the
  // text, the length has to follow.
  const std::string bytes("\xff\xd8\xff\xe0 photo \0 bytes", 18);
  auto up = cli->upload(ctx, {a.key, "photo.jpg", "image/jpeg", bytes});
  ASSERT_TRUE(up.ok()) << up.error().text();
  // The answer has one id field for each kind of file, and the one that fits the MIME type is
  // filled. The others stay 0, so a caller can tell from the fields what the service took the file
  // for.
  EXPECT_NE(up->imageId, 0);
  EXPECT_EQ(up->videoId + up->audioId + up->gifId + up->fileId, 0);
  auto video = cli->upload(ctx, {a.key, "video.mp4", "video/mp4", "mp4"});
  ASSERT_TRUE(video.ok());
  EXPECT_NE(video->videoId, 0);
  EXPECT_EQ(video->imageId, 0);

  auto rec = get("/control/ig/uploads?user=" + std::to_string(a.me.user))["uploads"];
  ASSERT_EQ(rec.size(), 2u);
  EXPECT_EQ(rec[0]["thread_key"], a.key);
  EXPECT_EQ(rec[0]["name"], "photo.jpg");
  EXPECT_EQ(rec[0]["mime"], "image/jpeg");
  // Compared as base64 because JSON text can't hold these raw bytes. A match shows that the zero
  // byte and everything after it arrived.
  EXPECT_EQ(rec[0]["b64"], base64Of(bytes));

  // The numeric id from the upload is passed on as text, and it is sent as text too.
  auto sent = cli->sendMedia(ctx, mediaOf(std::to_string(up->imageId), a.thread, "8001"));
  ASSERT_TRUE(sent.ok()) << sent.error().text();
  EXPECT_FALSE(sent->messageId.empty());
  EXPECT_EQ(calls(a.me.user, "IGDirectMediaSendMutation")[0]["variables"],
            json({{"attachment_id", std::to_string(up->imageId)},
                  {"thread_id", a.thread},
                  {"offline_threading_id", "8001"}}));
  auto detail = cli->threadDetail(ctx, detailOf(a.thread));
  ASSERT_TRUE(detail.ok() && detail->thread && detail->thread->messages);
  // Pages run from newest to oldest, so the media just sent is at the front.
  const auto& newest = *detail->thread->messages->messages.front();
  EXPECT_EQ(newest.id, sent->messageId);
  ASSERT_TRUE(newest.content && std::holds_alternative<IGImageContent>(*newest.content));

  // An upload for a thread the user doesn't have is refused as a bad request.
  auto bad = cli->upload(ctx, {999, "x.jpg", "image/jpeg", "x"});
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().text().find("HTTP status 400"), std::string::npos);
}

TEST_F(IGClientTest, RenewedCookiesAreTakenFromAnswers) {
  Account a = newAccount();
  auto cli = client(a.me.cookies);
  // Done after the client was made, so the client still holds the old cookies. The next request
  // must succeed with them, and its answer brings the new ones.
  auto rotated = control("/control/ig/cookies", {{"user", a.me.user}});
  ASSERT_TRUE(cli->loadInbox(Context::background()).ok());
  auto now = cli->cookies();
  ASSERT_TRUE(now);
  EXPECT_NE(now->at("csrftoken"), a.me.cookies.at("csrftoken"));
  // The control answer gives the cookies as one string, so the value the client now holds is
  // looked for as "csrftoken=" followed by it.
  EXPECT_NE(rotated["cookies"].get<std::string>().find("csrftoken=" + now->at("csrftoken")),
            std::string::npos);
  // A renewed cookie replaces its own entry alone; those that did not change must survive, or the
  // session would be lost.
  EXPECT_EQ(now->at("sessionid"), a.me.cookies.at("sessionid"));
}

// Every content kind the service sends arrives as its own alternative with its data.
TEST_F(IGClientTest, EveryContentKindDecodes) {
  Account a = newAccount();
  struct Case {
    json desc;
    size_t index;  // in IGContent
    // Called once the index has been asserted, so std::get inside it is sure to find the
    // alternative it asks for.
    std::function<void(const IGContent&)> check;
  };
  // The index is the position of the type in the IGContent variant, so reordering the variant
  // means changing this table. A description without a kind is text. Where the check is empty, the
  // alternative is all that is tested. A kind with no type of its own, such as "music_sticker",
  // must land in IGOtherContent with its name kept.
  const std::vector<Case> cases = {
      {{{"text", "xin chào"}},
       0,
       [](const IGContent& c) { EXPECT_EQ(std::get<IGTextContent>(c).text, "xin chào"); }},
      {{{"kind", "image"}},
       1,
       [](const IGContent& c) {
         const auto& atts = std::get<IGImageContent>(c).attachments;
         // ASSERT leaves the lambda but not the test, so the loop goes on with the next row.
         ASSERT_EQ(atts.size(), 1u);
         EXPECT_NE(atts[0]->cdnUrl.find("/ig/cdn/v/"), std::string::npos);
         // An image has no DASH manifest and a video must have one, which is how the two kinds of
         // attachment differ in these checks.
         EXPECT_TRUE(atts[0]->dashManifest.empty());
       }},
      {{{"kind", "video"}},
       2,
       [](const IGContent& c) {
         EXPECT_FALSE(std::get<IGVideoContent>(c).attachments.at(0)->dashManifest.empty());
       }},
      {{{"kind", "multi_media"}, {"count", 3}},
       3,
       [](const IGContent& c) {
         EXPECT_EQ(std::get<IGMultiMediaContent>(c).attachments.size(), 3u);
       }},
      {{{"kind", "view_once_image"}, {"view_mode", 2}},
       4,
       [](const IGContent& c) {
         const auto& v = std::get<IGViewOnceImageContent>(c);
         EXPECT_EQ(v.viewMode, kIGViewModeKeep);
         EXPECT_TRUE(v.attachment);
       }},
      {{{"kind", "view_once_video"}, {"view_mode", 1}},
       5,
       [](const IGContent& c) { EXPECT_EQ(std::get<IGViewOnceVideoContent>(c).viewMode, 1); }},
      {{{"kind", "animated"}, {"sticker", true}},
       6,
       [](const IGContent& c) {
         // An animated sticker is told apart by this flag. It stays at index 6 and does not become
         // the IGStickerContent of index 8.
         const auto& a = std::get<IGAnimatedContent>(c).attachments.at(0);
         EXPECT_TRUE(a->sticker);
         EXPECT_FALSE(a->webpUrl.empty());
       }},
      {{{"kind", "audio"}},
       7,
       [](const IGContent& c) {
         EXPECT_FALSE(std::get<IGAudioContent>(c).attachments.at(0)->cdnUrl.empty());
       }},
      {{{"kind", "sticker"}},
       8,
       [](const IGContent& c) { EXPECT_FALSE(std::get<IGStickerContent>(c).previewUrl.empty()); }},
      {{{"kind", "shared"}, {"title", "Bài hay"}, {"extended_text", "xem đi"}},
       9,
       [](const IGContent& c) {
         const auto& s = std::get<IGSharedContent>(c);
         ASSERT_TRUE(s.extended && s.extended->previewImage);
         EXPECT_EQ(s.extended->title, "Bài hay");
         EXPECT_FALSE(s.extended->xmaPreviewImage);
         EXPECT_EQ(s.extendedText, "xem đi");
       }},
      {{{"kind", "admin_text"}, {"text", "đã đổi tên nhóm"}}, 10, [](const IGContent&) {}},
      {{{"kind", "music_sticker"}},
       11,
       [](const IGContent& c) { EXPECT_EQ(std::get<IGOtherContent>(c).kind, "music_sticker"); }},
  };
  for (const auto& c : cases) {
    // Works on a copy, so the trace in the second loop shows the description as it stands in the
    // table.
    json d = c.desc;
    d["thread"] = a.thread;
    d["from"] = a.peer.user;
    control("/control/ig/messages", d);
  }
  auto cli = client(a.me.cookies);
  auto detail = cli->threadDetail(Context::background(), detailOf(a.thread));
  ASSERT_TRUE(detail.ok() && detail->thread && detail->thread->messages);
  const auto& msgs = detail->thread->messages->messages;
  // One page has to hold all the rows. detailOf asks for 20 messages and the table has 12 rows;
  // one that grew past 20 would fail here.
  ASSERT_EQ(msgs.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].desc.dump());
    // The page is in the reverse order of the table: with 12 rows, row 0 is at position 11 and row
    // 11 at position 0.
    const auto& m = msgs[cases.size() - 1 - i];  // newest first
    ASSERT_TRUE(m && m->content);
    ASSERT_EQ(m->content->index(), cases[i].index);
    cases[i].check(*m->content);
  }
}

// A content record given whole is served as it is, whatever its kind holds; the world stays
// readable and its messages editable.
TEST_F(IGClientTest, ContentGivenWholeIsServedAsGivenWhateverItHolds) {
  Account a = newAccount();
  // The kind is a number, null, a list and missing in turn. The last row has a proper kind with a
  // number as its text, and it must stay last, because the checks below single it out by its
  // position.
  const std::vector<json> contents = {
      {{"kind", 5}},
      {{"kind", nullptr}},
      {{"kind", {1, 2}}},
      {{"no_kind", true}},
      {{"kind", "text"}, {"text", 7}},
  };
  std::vector<std::string> ids;
  for (const auto& c : contents) {
    SCOPED_TRACE(c.dump());
    auto m = control("/control/ig/messages",
                     {{"thread", a.thread}, {"from", a.peer.user}, {"content", c}});
    ids.push_back(m["id"]);
    // Each message is edited right after it is stored, so the edit has to cope with whatever the
    // content holds.
    control("/control/ig/edit", {{"thread", a.thread}, {"message", ids.back()}, {"text", "sửa"}});
  }
  const json t = worldThread(a.thread);
  ASSERT_EQ(t["messages"].size(), contents.size());
  for (size_t i = 0; i < contents.size(); ++i) {
    SCOPED_TRACE(contents[i].dump());
    EXPECT_EQ(t["messages"][i]["id"], ids[i]);
    EXPECT_EQ(t["messages"][i]["text"], "sửa");
    // A kind that is no string is shown as an empty one, as is a missing kind. The last row alone
    // has a real kind to show.
    EXPECT_EQ(t["messages"][i]["kind"], i + 1 == contents.size() ? "text" : "");
  }
  auto detail = client(a.me.cookies)->threadDetail(Context::background(), detailOf(a.thread));
  ASSERT_TRUE(detail.ok() && detail->thread && detail->thread->messages);
  // The newest message is the row of kind "text". The four odd records are in the same answer, so
  // this also shows that they do not make the decoding of the page fail.
  const auto& newest = detail->thread->messages->messages.front();
  ASSERT_TRUE(newest && newest->content);
  // The edit replaced the number 7, which could not have been decoded as text.
  EXPECT_EQ(std::get<IGTextContent>(*newest->content).text, "sửa");
}

// Answers whose records are missing fields, hold the wrong types or nulls decode field by field.
TEST_F(IGClientTest, HostileAnswersDecodeTolerantly) {
  Account a = newAccount();
  auto cli = client(a.me.cookies);
  const auto ctx = Context::background();
  // Queues an answer for the next call of op whose body is exactly the given JSON, so the client
  // decodes it without the sandbox tidying it up.
  auto raw = [&](const std::string& op, const json& body) {
    fault({{"op", op}, {"kind", "raw"}, {"body", body.dump()}});
  };

  raw("IGDThreadDetailQuery",
      {{"data",
        {{"thread",
          {{"id", 5},
           {"thread_key", "12"},
           {"is_group", "yes"},
           {"viewer", 3},
           {"participants", {nullptr, 7, {{"messaging_id", "x"}, {"username", {1}}}}},
           {"read_receipts", {nullptr, {{"participant_id", 9}, {"watermark_ms", "late"}}}},
           {"messages",
            {{"items",
              {nullptr,
               {{"id", json::array()},
                {"timestamp_ms", -1.5},
                {"reactions", {nullptr, {{"reaction", 4}}}},
                {"sender", {{"user", "me"}}},
                {"content", {{"kind", "image"}, {"attachments", {nullptr, {{"cdn_url", 1}}}}}}}}},
             {"has_next", 1}}}}}}}});
  auto d = cli->threadDetail(ctx, detailOf(a.thread));
  ASSERT_TRUE(d.ok()) << d.error().text();
  ASSERT_TRUE(d->thread);
  const IGThread& t = *d->thread;
  // A number is not taken for a string, so the id is empty. The other way round is allowed: digits
  // given as text are read, so the key "12" becomes 12.
  EXPECT_EQ(t.id, "");
  EXPECT_EQ(t.threadKey, 12);
  // Neither "yes" nor, further down, the 1 in has_next counts as true; a flag needs a real JSON
  // boolean.
  EXPECT_FALSE(t.group);
  EXPECT_FALSE(t.viewer);
  // Entries that are null or no record become null pointers and are not dropped, so the list keeps
  // its length and positions. Code that walks such a list has to test every entry.
  ASSERT_EQ(t.participants.size(), 3u);
  EXPECT_FALSE(t.participants[0]);
  EXPECT_FALSE(t.participants[1]);
  ASSERT_TRUE(t.participants[2]);
  EXPECT_EQ(t.participants[2]->messagingId, 0);
  EXPECT_EQ(t.participants[2]->userName, "");
  ASSERT_EQ(t.readReceipts.size(), 2u);
  EXPECT_FALSE(t.readReceipts[0]);
  // Text without a number gives 0, and so does the fractional -1.5 used as a timestamp below. The
  // receipt itself is kept.
  EXPECT_EQ(t.readReceipts[1]->watermarkMs, 0);
  ASSERT_TRUE(t.messages);
  EXPECT_FALSE(t.messages->hasNext);
  ASSERT_EQ(t.messages->messages.size(), 2u);
  EXPECT_FALSE(t.messages->messages[0]);
  const IGMessage& m = *t.messages->messages[1];
  EXPECT_EQ(m.id, "");
  EXPECT_EQ(m.timestampMs, 0);
  ASSERT_EQ(m.reactions.size(), 2u);
  EXPECT_FALSE(m.reactions[0]);
  EXPECT_EQ(m.reactions[1]->reaction, "");
  ASSERT_TRUE(m.sender);
  EXPECT_FALSE(m.sender->user);
  // The kind "image" was valid, so its alternative is chosen even though neither attachment can be
  // used: one is null and the other has an empty address.
  const auto& atts = std::get<IGImageContent>(*m.content).attachments;
  ASSERT_EQ(atts.size(), 2u);
  EXPECT_FALSE(atts[0]);
  EXPECT_EQ(atts[1]->cdnUrl, "");

  // Shapes that are no record at all.
  const std::vector<std::pair<std::string, json>> odd = {
      {"inbox", {{"viewer", "me"}, {"mailbox", {{"threads", {1, nullptr}}}}, {"messaging_id", {}}}},
      {"inbox", json::array()},
      {"IGDThreadListOffMsysPaginationQuery", {{"data", {{"threads", "many"}}}}},
      {"IGDMessageListOffMsysQuery", {{"data", nullptr}}},
      {"IGDirectTextSendMutation", {{"data", {{"message_id", 77}, {"timestamp_ms", "x"}}}}},
      {"upload", {{"image_id", "12"}, {"video_id", -0.5}, {"gif_id", {1}}}},
      {"IGDThreadDetailQuery", {{"error", {{"kind", 5}}}}},
  };
  // All the answers are queued before the first call. "inbox" is in the table twice, so the two
  // loadInbox calls below meet the entries in table order, and reordering either side would break
  // the checks.
  for (const auto& [op, body] : odd) {
    SCOPED_TRACE(op + " " + body.dump());
    raw(op, body);
  }
  auto inbox = cli->loadInbox(ctx);
  ASSERT_TRUE(inbox.ok());
  EXPECT_EQ(inbox->viewer.userId, "");
  ASSERT_TRUE(inbox->mailbox);
  // The threads were [1, null]; both places are kept, as in the lists above.
  EXPECT_EQ(inbox->mailbox->threads.size(), 2u);
  EXPECT_EQ(cli->ownMessagingId(), 0);
  auto notObject = cli->loadInbox(ctx);
  ASSERT_FALSE(notObject.ok());
  // An answer that is a JSON array at the top has no fields to decode one by one, so the call as a
  // whole fails.
  EXPECT_TRUE(is(notObject.error(), ErrKind::kBadResponse));
  auto list = cli->threadList(ctx, {});
  ASSERT_TRUE(list.ok());
  // With a data record whose threads are of the wrong type, the call succeeds and the page is
  // null. In the next call data itself is null, and that is a bad response.
  EXPECT_FALSE(list->page);
  auto msgs = cli->messageList(ctx, olderOf(a.thread, ""));
  ASSERT_FALSE(msgs.ok());
  EXPECT_TRUE(is(msgs.error(), ErrKind::kBadResponse));
  auto sent = cli->sendText(ctx, textOf(a.thread, "1", "x"));
  ASSERT_TRUE(sent.ok());
  // The send counts as done even though its id can't be read, so callers can get a success with an
  // empty id and a time of 0.
  EXPECT_EQ(sent->messageId, "");
  EXPECT_EQ(sent->timestampMs, 0);
  auto up = cli->upload(ctx, {a.key, "a.jpg", "image/jpeg", "x"});
  ASSERT_TRUE(up.ok());
  // The text "12" is read as 12, while -0.5 and a list both give 0, the value that also stands for
  // "no such file".
  EXPECT_EQ(up->imageId, 12);
  EXPECT_EQ(up->videoId, 0);
  EXPECT_EQ(up->gifId, 0);
  auto badError = cli->threadDetail(ctx, detailOf(a.thread));
  ASSERT_FALSE(badError.ok());
  // There is an error record, but its kind is the number 5 and names no known failure, so the
  // answer counts as a bad response.
  EXPECT_TRUE(is(badError.error(), ErrKind::kBadResponse));
}

TEST_F(IGClientTest, AnEndedContextEndsTheRequest) {
  Account a = newAccount();
  auto cli = client(a.me.cookies);
  fault({{"op", "IGDThreadDetailQuery"}, {"kind", "slow"}, {"delay_ms", 5000}});
  // 200 ms against an answer held back for 5000 ms, so the context is sure to end first.
  auto ctx = Context::withTimeout(Context::background(), 200ms);
  auto start = std::chrono::steady_clock::now();
  auto r = cli->threadDetail(ctx, detailOf(a.thread));
  ASSERT_FALSE(r.ok());
  // The request may notice the passed deadline itself or be cancelled because of it; either kind
  // is accepted.
  EXPECT_TRUE(is(r.error(), ErrKind::kDeadline) || is(r.error(), ErrKind::kCancelled))
      << r.error().text();
  // 3 s lies well between the 200 ms limit and the 5 s delay. A slow machine has room, but a
  // client that waited for the answer would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

}  // namespace
}  // namespace mx::test
