// The sandbox Instagram client's live connection against a real mxsandbox: every update kind,
// sends reaching the other side, service requests, disconnect reasons and reconnecting, hostile
// frames; and the media CDN over plain HTTP.
#include "base/http_client.h"
#include "base/image_size.h"
#include "base/mime_sniff.h"
#include "tests/sandbox/ig_fixture.h"

namespace mx::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Runs the sandbox's Instagram client against a live service process and checks the events it
// hands to its handler. A test posts a change to a control endpoint, the service pushes it down
// the person's stream, the client turns it into a typed event, and the recorder in IGLive keeps it
// for the test to wait on and read. connected() makes the usual start: inbox loaded, handler set,
// stream up. Where a test must show that something did not happen, it waits for a later event on
// the same stream or sleeps for a while. The CDN test needs no client or stream and uses
// HttpClient alone.
class IGLiveTest : public IGSandboxTest {
 protected:
  // A client of the person, inbox loaded, connected and up.
  IGLive connected(const Person& p) const {
    // The checks in here are EXPECT because gtest's ASSERT macros only work in functions that
    // return void. After a failure the caller still gets the client, and its own waits fail next.
    IGLive l;
    l.cli = client(p.cookies);
    EXPECT_TRUE(l.cli->loadInbox(l.ctx).ok());
    // The handler goes in before connect(), so the first IGConnected can't slip by unrecorded; the
    // wait below depends on it.
    l.cli->setEventHandler(l.rec->handler());
    l.cli->connect(l.ctx);
    EXPECT_TRUE(l.rec->waitCount<IGConnected>(1));
    return l;
  }
  // Asks the service, not the client, how many streams it holds for the person, so a test can see
  // a stream end from the other side.
  int liveCount(const Person& p) const {
    return get("/control/ig/live?user=" + std::to_string(p.user))["count"];
  }
};

TEST_F(IGLiveTest, EveryUpdateKindArrivesAsItsChange) {
  Account a = newAccount();
  IGLive l = connected(a.me);
  auto msg = control("/control/ig/messages",
                     {{"thread", a.thread}, {"from", a.peer.user}, {"text", "hello"}});
  // The later controls act on this message by its id, so it has to exist first, and the unsend has
  // to come after the reaction and the edit.
  const std::string mid = msg["id"];
  control("/control/ig/reactions",
          {{"thread", a.thread}, {"message", mid}, {"user", a.peer.user}, {"reaction", "😂"}});
  // Without a "reaction" key the same endpoint takes away the reaction added just before, which
  // gives the IGReactionRemoved checked below.
  control("/control/ig/reactions", {{"thread", a.thread}, {"message", mid}, {"user", a.peer.user}});
  control("/control/ig/edit", {{"thread", a.thread}, {"message", mid}, {"text", "hello!"}});
  control("/control/ig/unsend", {{"thread", a.thread}, {"message", mid}});
  control("/control/ig/rename", {{"thread", a.thread}, {"title", "Bạn thân"}});
  // The reader is the account itself, so this arrives as IGMarkedRead. Another person's read comes
  // as an ignored "read_receipt", as the next test shows.
  control("/control/ig/read", {{"thread", a.thread}, {"user", a.me.user}, {"watermark_ms", 1234}});
  for (const char* kind : {"participant_added", "pinned", "muted", "folder_changed"}) {
    control("/control/ig/updates", {{"user", a.me.user}, {"thread", a.thread}, {"kind", kind}});
  }
  // The four kinds the client ignores are posted last. Once they are in, the updates pushed ahead
  // of them are too, and the exact counts below need no waits of their own.
  ASSERT_TRUE(eventually([&] { return l.rec->updates<IGIgnoredUpdate>().size() >= 4; }));

  auto news = l.rec->updates<IGNewMessage>();
  ASSERT_EQ(news.size(), 1u);
  EXPECT_EQ(news[0].first, a.thread);
  ASSERT_TRUE(news[0].second.message);
  EXPECT_EQ(news[0].second.message->id, mid);
  EXPECT_EQ(news[0].second.message->text, "hello");
  // The controls name people by user id, while updates carry messaging ids, hence the comparison
  // with messagingId here and for the reactions.
  EXPECT_EQ(news[0].second.message->senderMessagingId, a.peer.messagingId);
  auto added = l.rec->updates<IGReactionAdded>();
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].second.messageId, mid);
  EXPECT_EQ(added[0].second.reaction.reaction, "😂");
  EXPECT_EQ(added[0].second.reaction.userMessagingId, a.peer.messagingId);
  auto removed = l.rec->updates<IGReactionRemoved>();
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].second.userMessagingId, a.peer.messagingId);
  auto edited = l.rec->updates<IGEdited>();
  ASSERT_EQ(edited.size(), 1u);
  EXPECT_EQ(edited[0].second.text, "hello!");
  auto unsent = l.rec->updates<IGUnsent>();
  ASSERT_EQ(unsent.size(), 1u);
  EXPECT_EQ(unsent[0].second.messageId, mid);
  EXPECT_EQ(l.rec->updates<IGNameChanged>().size(), 1u);
  auto read = l.rec->updates<IGMarkedRead>();
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].second.readMs, 1234);
  std::vector<std::string> ignored;
  for (const auto& [tid, u] : l.rec->updates<IGIgnoredUpdate>()) ignored.push_back(u.kind);
  // Compared as a sequence, so the test fails on a lost or doubled update and also on one out of
  // order.
  EXPECT_EQ(ignored,
            (std::vector<std::string>{"participant_added", "pinned", "muted", "folder_changed"}));
}

TEST_F(IGLiveTest, ASendReachesTheOtherSideButNotTheSendersOwnStream) {
  Account a = newAccount();
  // Both streams are up before the send, so the message reaches the peer as a live push.
  IGLive me = connected(a.me);
  IGLive peer = connected(a.peer);
  auto sent = me.cli->sendText(me.ctx, textOf(a.thread, "42", "tới chưa?"));
  ASSERT_TRUE(sent.ok());
  ASSERT_TRUE(eventually([&] { return !peer.rec->updates<IGNewMessage>().empty(); }));
  auto got = peer.rec->updates<IGNewMessage>()[0].second.message;
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, sent->messageId);
  EXPECT_EQ(got->senderMessagingId, a.me.messagingId);
  // The peer reads it: the sender's stream hears of it only as another's receipt (ignored).
  ASSERT_TRUE(peer.cli->markRead(peer.ctx, {a.longId, sent->messageId, ""}).ok());
  // The receipt also serves as a marker. It was caused after the send, so an echo of the send on
  // this stream would have arrived before it, and the emptiness check below can follow without a
  // sleep.
  ASSERT_TRUE(eventually([&] { return !me.rec->updates<IGIgnoredUpdate>().empty(); }));
  EXPECT_EQ(me.rec->updates<IGIgnoredUpdate>()[0].second.kind, "read_receipt");
  EXPECT_TRUE(me.rec->updates<IGNewMessage>().empty());
}

TEST_F(IGLiveTest, ResnapshotAndAuthErrorsReachTheHandler) {
  Account a = newAccount();
  IGLive l = connected(a.me);
  control("/control/ig/live/resnapshot", {{"user", a.me.user}});
  control("/control/ig/live/auth_error",
          {{"user", a.me.user}, {"kind", "checkpoint"}, {"url", "https://ig.test/c"}});
  ASSERT_TRUE(l.rec->waitCount<IGAuthError>(1));
  EXPECT_TRUE(l.rec->waitCount<IGResnapshot>(1));
  // The url belongs to the kCheckpoint error inside the chain, so it is read from what find()
  // returns and not from the outer error.
  const Error e = l.rec->all<IGAuthError>()[0].error;
  EXPECT_TRUE(is(e, ErrKind::kCheckpoint));
  EXPECT_EQ(find(e, ErrKind::kCheckpoint)->url(), "https://ig.test/c");
}

// The service ending the stream: each reason comes back as its error kind; a handler that
// accepts the disconnect sees the client reconnect by itself.
TEST_F(IGLiveTest, DisconnectReasonsComeBackByKindAndTheClientReconnects) {
  struct Case {
    const char* reason;
    ErrKind kind;
    // Zero means the code isn't compared for this case; only "close_4003" sets one, and it must
    // come back as 4003.
    int64_t code;
  };
  const Case cases[] = {{"unauthorized", ErrKind::kUnauthorized, 0},
                        {"close_4003", ErrKind::kUnauthorized, 4003},
                        {"no_messaging_id", ErrKind::kNoMessagingId, 0},
                        {"network", ErrKind::kNetwork, 0}};
  Account a = newAccount();
  IGLive l = connected(a.me);
  // The number of disconnects expected so far. connected() has already recorded one IGConnected,
  // so round n ends with n disconnects and n + 1 connects: 1 and 2 after the first case, 4 and 5
  // after the fourth.
  size_t n = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    control("/control/ig/live/disconnect", {{"user", a.me.user}, {"reason", c.reason}});
    ASSERT_TRUE(l.rec->waitCount<IGDisconnected>(n));
    const Error e = l.rec->all<IGDisconnected>()[n - 1].error;
    const Error* k = find(e, c.kind);
    ASSERT_TRUE(k) << e.text();
    if (c.code) {
      EXPECT_EQ(k->code(), c.code);
    }
    // The next case needs an open stream to end, so each round waits until the client is back.
    ASSERT_TRUE(l.rec->waitCount<IGConnected>(n + 1));
    ++n;
  }
}

// A stream the service refuses is read as the Instagram side's answers are: by the error's
// kind, the authentication problems told to the handler too.
TEST_F(IGLiveTest, ARefusedStreamComesBackByKind) {
  struct Case {
    const char* fault;
    ErrKind kind;
    bool auth;  // told as an IGAuthError too
  };
  const Case cases[] = {{"logged_out", ErrKind::kNotLoggedIn, true},
                        {"checkpoint", ErrKind::kCheckpoint, true},
                        {"rate_limited", ErrKind::kRateLimited, false},
                        {"unauthorized", ErrKind::kUnauthorized, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    Account a = newAccount();
    control("/control/ig/faults", {{"op", "live"},
                                   {"kind", c.fault},
                                   {"user", a.me.user},
                                   {"url", "https://www.instagram.com/challenge/"}});
    IGLive l;
    l.cli = client(a.me.cookies);
    l.cli->setEventHandler(l.rec->handler());
    l.cli->connect(l.ctx);
    ASSERT_TRUE(l.rec->waitCount<IGDisconnected>(1));
    const Error e = l.rec->all<IGDisconnected>()[0].error;
    EXPECT_TRUE(is(e, c.kind)) << e.text();
    const auto told = l.rec->all<IGAuthError>();
    EXPECT_EQ(told.size(), c.auth ? 1u : 0u);
    if (c.kind == ErrKind::kCheckpoint) {
      ASSERT_TRUE(find(e, c.kind));
      EXPECT_EQ(find(e, c.kind)->url(), "https://www.instagram.com/challenge/");
    }
    ASSERT_TRUE(l.rec->waitCount<IGConnected>(1));  // the next attempt is let through
  }
}

TEST_F(IGLiveTest, AHandlerThatRefusesADisconnectStopsTheReconnecting) {
  Account a = newAccount();
  IGLive l = connected(a.me);
  // Set after the first connect and before the disconnect is asked for, so the handler already
  // refuses when the event comes.
  l.rec->refuseDisconnects(Error("unauthorized"));
  control("/control/ig/live/disconnect", {{"user", a.me.user}, {"reason", "close_4003"}});
  ASSERT_TRUE(l.rec->waitCount<IGDisconnected>(1));
  std::this_thread::sleep_for(500ms);  // many back-off periods
  // The one IGConnected is from connected(). With the service counting no stream either, an
  // attempt that went unreported is ruled out as well.
  EXPECT_EQ(l.rec->all<IGConnected>().size(), 1u);
  EXPECT_EQ(l.rec->all<IGDisconnected>().size(), 1u);
  EXPECT_EQ(liveCount(a.me), 0);
}

TEST_F(IGLiveTest, EveryFailureToConnectIsReportedTheFirstIncluded) {
  Account a = newAccount();
  control("/control/ig/session", {{"user", a.me.user}, {"no_messaging_id", true}});
  // connected() can't be used here, since it expects the stream to come up. The client is built by
  // hand and connect() is left to fail.
  IGLive l;
  l.cli = client(a.me.cookies);
  l.cli->setEventHandler(l.rec->handler());
  l.cli->connect(l.ctx);
  ASSERT_TRUE(l.rec->waitCount<IGDisconnected>(2));  // and keeps trying
  EXPECT_TRUE(is(l.rec->all<IGDisconnected>()[0].error, ErrKind::kNoMessagingId));
  EXPECT_TRUE(l.rec->all<IGConnected>().empty());

  // A session the gateway refuses is unauthorized; a refusing handler ends the attempts.
  Account b = newAccount();
  control("/control/ig/session", {{"user", b.me.user}, {"state", "expired"}});
  IGLive m;
  // The refusal is in place before connect(), so it already answers the very first failure; set
  // later, a retry could come in between.
  m.rec->refuseDisconnects(Error("expired"));
  m.cli = client(b.me.cookies);
  m.cli->setEventHandler(m.rec->handler());
  m.cli->connect(m.ctx);
  ASSERT_TRUE(m.rec->waitCount<IGDisconnected>(1));
  EXPECT_TRUE(is(m.rec->all<IGDisconnected>()[0].error, ErrKind::kUnauthorized));
  // A retry that must not come can't be waited for. The pause gives one time to show up, and the
  // count must still be 1.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(m.rec->all<IGDisconnected>().size(), 1u);
}

TEST_F(IGLiveTest, DisconnectStopsTheStreamAndTheContextEndsIt) {
  Account a = newAccount();
  IGLive l = connected(a.me);
  // Makes sure the service has counted the stream, so that the 0 expected further down means it
  // ended and not that it hadn't been seen yet.
  ASSERT_TRUE(eventually([&] { return liveCount(a.me) == 1; }));
  auto start = std::chrono::steady_clock::now();
  l.cli->disconnect();
  // Fails a disconnect() that hangs on the open stream instead of breaking it off.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(eventually([&] { return liveCount(a.me) == 0; }));
  // The handler is gone once setEventHandler returns: nothing more is recorded.
  l.cli->setEventHandler({});
  // Counted after the handler is cleared, so events that disconnect() itself caused are in the
  // number already and can't upset the comparison.
  size_t before = l.rec->events().size();
  control("/control/ig/messages", {{"thread", a.thread}, {"from", a.peer.user}, {"text", "?"}});
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(l.rec->events().size(), before);

  IGLive m = connected(a.me);
  // Here only the context ends the stream; disconnect() is not called on this client before the
  // check.
  m.ctx->cancel();
  EXPECT_TRUE(eventually([&] { return liveCount(a.me) == 0; }));
}

// Frames that are no update the client knows are passed over; the stream goes on.
TEST_F(IGLiveTest, HostileFramesAreSkippedAndTheStreamGoesOn) {
  Account a = newAccount();
  IGLive l = connected(a.me);
  // Each line breaks another part of the format, from text that isn't JSON to single fields of the
  // wrong type. The last is a valid update and marks the end: when it arrives, the lines before it
  // have been dealt with.
  const std::vector<std::string> lines = {
      "not json",
      "[1,2]",
      R"({"type":7})",
      R"({"type":"update"})",
      R"({"type":"update","update":{"kind":5}})",
      R"({"type":"update","update":{"kind":"new_message","message":null}})",
      R"({"type":"update","thread_id":9,"update":{"kind":"new_message","message":{"id":3,"content":"x","reactions":{"a":1}}}})",
      R"({"type":"update","update":{"kind":"reaction_added","message_id":1,"reaction":"x"}})",
      R"({"type":"update","update":{"kind":"marked_read","read_ms":"soon"}})",
      R"({"type":"update","update":{"kind":"edited","message_id":null,"text":[1]}})",
      R"({"type":"auth_error","error":"x"})",
      R"({"type":"something_new","x":1})",
      R"({"type":"update","thread_id":"T","update":{"kind":"unsent","message_id":"last"}})",
  };
  for (const auto& line : lines)
    control("/control/ig/live/raw", {{"user", a.me.user}, {"line", line}});
  ASSERT_TRUE(eventually([&] { return !l.rec->updates<IGUnsent>().empty(); }));
  EXPECT_EQ(l.rec->updates<IGUnsent>()[0].second.messageId, "last");
  auto news = l.rec->updates<IGNewMessage>();
  // Two lines still count as new messages: the one whose message is null, which comes without a
  // message, and the one whose fields have wrong types, which comes with those fields empty.
  ASSERT_EQ(news.size(), 2u);
  EXPECT_FALSE(news[0].second.message);
  ASSERT_TRUE(news[1].second.message);
  // The thread id was the number 9. It isn't converted to "9" but read as empty, as is the message
  // id 3.
  EXPECT_EQ(news[1].first, "");
  EXPECT_EQ(news[1].second.message->id, "");
  EXPECT_FALSE(news[1].second.message->content);
  EXPECT_TRUE(news[1].second.message->reactions.empty());
  auto added = l.rec->updates<IGReactionAdded>();
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].second.messageId, "");
  // The update is kept with its bad value zeroed: "soon" gives 0 here, and the array given as an
  // edit's text gives "" below.
  EXPECT_EQ(l.rec->updates<IGMarkedRead>().at(0).second.readMs, 0);
  EXPECT_EQ(l.rec->updates<IGEdited>().at(0).second.text, "");
  EXPECT_EQ(l.rec->all<IGAuthError>().size(), 1u);
  // The bad lines must not cost the connection; a reconnect would have recorded an IGDisconnected
  // first.
  EXPECT_EQ(l.rec->all<IGDisconnected>().size(), 0u);
}

// The media CDN over plain HTTP: real files, and the paths that misbehave on purpose.
TEST_F(IGLiveTest, TheMediaCdnServesFilesAndMisbehavesOnRequest) {
  HttpClient http;
  auto fetch = [&](const std::string& path, size_t maxBytes = 64u << 20) {
    HttpRequest r;
    r.url = sb_->url() + "/ig/cdn" + path;
    r.timeout = 20s;
    r.maxBytes = maxBytes;
    return http.send(Context::background(), r);
  };
  auto jpg = fetch("/v/t51/photo.jpg");
  ASSERT_TRUE(jpg.ok());
  EXPECT_EQ(jpg->status, 200);
  EXPECT_EQ(jpg->headers["content-type"], "image/jpeg");
  // A JPEG file starts with these three bytes. The MP4 check below looks at offset 4 because a
  // box's four-byte size comes before its type "ftyp".
  EXPECT_EQ(jpg->body.substr(0, 3), "\xff\xd8\xff");
  auto mp4 = fetch("/v/t51/clip.mp4");
  ASSERT_TRUE(mp4.ok());
  EXPECT_EQ(mp4->body.substr(4, 4), "ftyp");
  EXPECT_EQ(fetch("/special/403")->status, 403);
  EXPECT_EQ(fetch("/nothing")->status, 404);
  auto moved = fetch("/special/redirect");
  ASSERT_TRUE(moved.ok());
  // The 302 itself comes back, with its relative location untouched: the client doesn't follow
  // redirects by itself.
  EXPECT_EQ(moved->status, 302);
  EXPECT_EQ(moved->headers["location"], "/ig/cdn/v/redirected.jpg");

  auto start = std::chrono::steady_clock::now();
  auto slow = fetch("/special/slow?ms=300");
  ASSERT_TRUE(slow.ok());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

  auto cut = fetch("/special/truncated");
  // A body cut short may surface as an error or as fewer bytes, and both pass. What must not come
  // back is a 200 of the photo's full size.
  EXPECT_FALSE(cut.ok() && cut->status == 200 && cut->body.size() == jpg->body.size());

  // Larger than 80 MiB: a reader with that cap gives up; one without reads it all.
  auto capped = fetch("/special/huge", 80u << 20);
  EXPECT_FALSE(capped.ok());
  size_t total = 0;
  HttpRequest r;
  r.url = sb_->url() + "/ig/cdn/special/huge";
  r.maxBytes = 100u << 20;
  // The callback only adds up chunk sizes, so the test doesn't hold the whole file; returning true
  // asks for the next chunk. The 100 MiB cap leaves room for the 81.
  auto whole = http.stream(Context::background(), r, [&](std::string_view d) {
    total += d.size();
    return true;
  });
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(total, size_t{81} << 20);
}

// A photo of a size asked for is a whole JPEG of exactly that size showing the small picture,
// however its padding splits into segments, and stays right once other sizes were asked for
// (more of them than are kept).
TEST_F(IGLiveTest, ThePhotoOfASizeAskedForIsAWholeJpegOfThatSize) {
  HttpClient http;
  auto fetch = [&](const std::string& query) {
    HttpRequest r;
    r.url = sb_->url() + "/ig/cdn/v/t51/sized.jpg?" + query;
    r.timeout = 20s;
    r.maxBytes = 65u << 20;
    return http.send(Context::background(), r);
  };
  const size_t small = 159;          // the plain JPEG
  const size_t segment = 2 + 65535;  // the largest comment segment
  const std::vector<size_t> sizes = {
      1024,                     // the least
      small + segment,          // one full segment
      small + segment + 2,      // a full one would leave 2 bytes, too few for another
      small + 3 * segment + 4,  // full ones, then the least segment
      10u << 20,
      64u << 20,  // the most
  };
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t n : sizes) {
      auto got = fetch("bytes=" + std::to_string(n));
      ASSERT_TRUE(got.ok()) << n;
      EXPECT_EQ(got->status, 200) << n;
      EXPECT_EQ(got->headers["content-type"], "image/jpeg") << n;
      EXPECT_EQ(got->body.size(), n);
      EXPECT_EQ(sniffMime(got->body), "image/jpeg") << n;
      auto dims = imageSize(got->body);
      ASSERT_TRUE(dims.has_value()) << n;
      EXPECT_EQ(dims->width, 16) << n;
      EXPECT_EQ(dims->height, 16) << n;
      EXPECT_EQ(got->body.substr(got->body.size() - 2), "\xff\xd9") << n;
    }
  }
  for (const char* bad : {"bytes=1023", "bytes=67108865", "bytes=0", "bytes=-5", "bytes=ten",
                          "bytes=", "bytes=1024x"}) {
    auto got = fetch(bad);
    ASSERT_TRUE(got.ok()) << bad;
    EXPECT_EQ(got->status, 400) << bad;
  }
}

}  // namespace
}  // namespace mx::test
