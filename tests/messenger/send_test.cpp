// Sending through a connected account with a fake client: what goes out, how many attempts,
// what is stored (only what the service accepted), and which way each kind of chat goes.
#include "messenger/send.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>

#include "account/account.h"
#include "account/session.h"
#include "messenger/media_in.h"
#include "store/store.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_account_host.h"
#include "tests/support/fake_messenger.h"
#include "tests/support/manual_clock.h"
#include "tests/support/temp_dir.h"

namespace mx {
namespace {

using namespace std::chrono_literals;
using test::eventually;

constexpr int64_t kOwnUID = 100001;
constexpr int64_t kPeer = 100002;

// What the fake service answers, and what it was asked.
struct Service {
  // Guards every field below: tests swap the answers while the account's own threads may be
  // calling the client.
  Mutex mu;
  std::function<Outcome()> ready GUARDED_BY(mu) = [] { return Outcome(); };
  std::function<Result<std::optional<SyncTable>>(const std::vector<MessengerTask>&)> run
      GUARDED_BY(mu) = [](const std::vector<MessengerTask>&) { return std::optional<SyncTable>(); };
  // The only non-zero id is 7, so that is the attachment id a sent file is expected to carry.
  Result<UploadedMedia> uploaded GUARDED_BY(mu) = UploadedMedia{0, 0, 7, 0, 0};
  std::vector<std::vector<MessengerTask>> batches GUARDED_BY(mu);
  std::vector<std::string> uploads GUARDED_BY(mu);  // "thread name mime size"
  int readyCalls GUARDED_BY(mu) = 0;
};

// Connects at once and reports no live events, so what reaches the store comes from the sends
// alone. It keeps only a reference to the Service, which has to outlive it.
class SendingClient final : public test::FakeMessengerClient {
 public:
  SendingClient(CookieSet c, Service& s) : FakeMessengerClient(std::move(c)), s_(s) {}
  Result<InboxPage> loadInbox(const ContextPtr&) override {
    InboxPage p;
    p.user.id = kOwnUID;
    p.user.name = "Tôi";
    return p;
  }
  Outcome connect(const ContextPtr&) override { return {}; }
  Outcome waitUntilCanSend(const ContextPtr&, std::chrono::milliseconds) override {
    // ready runs with the service's lock held, so a test's function must not take that lock again.
    // The time limit is ignored: the answer comes at once.
    MutexLock l(s_.mu);
    ++s_.readyCalls;
    return s_.ready();
  }
  Result<std::optional<SyncTable>> executeTasks(const ContextPtr&,
                                                const std::vector<MessengerTask>& t) override {
    std::function<Result<std::optional<SyncTable>>(const std::vector<MessengerTask>&)> run;
    {
      MutexLock l(s_.mu);
      // Recorded before the answer is worked out, so a batch counts as gone out even when the
      // service then fails it.
      s_.batches.push_back(t);
      run = s_.run;
    }
    return run(t);  // may touch the store: not under the service's lock
  }
  Result<UploadedMedia> upload(const ContextPtr&, int64_t thread, const std::string& name,
                               const std::string& mime, const std::string& data) override {
    MutexLock l(s_.mu);
    s_.uploads.push_back(std::to_string(thread) + " " + name + " " + mime + " " +
                         std::to_string(data.size()));
    return s_.uploaded;
  }

 private:
  Service& s_;
};

class SendingPlatform final : public MessengerClientFactory {
 public:
  explicit SendingPlatform(Service& s) : s_(s) {}
  std::shared_ptr<MessengerClient> create(CookieSet c, const Logger&) override {
    return std::make_shared<SendingClient>(std::move(c), s_);
  }

 private:
  Service& s_;
};

class SendTest : public ::testing::Test {
 protected:
  // The clock and the client factory are put into the host before open() makes an account from it.
  SendTest() {
    host.useClock(clock);
    host.useMessenger(std::make_shared<SendingPlatform>(service));
  }
  // Lets the account go first, while the hosts, the clock and the service its client refers to
  // still exist.
  ~SendTest() override { acc.reset(); }

  // A connected account holding one-to-one chat kPeer, its secure twin "900" (ordinary key
  // 100003) and a pending chat 100004.
  void open(bool instagram = false) {
    if (instagram) {
      igHost = std::make_unique<test::FakeAccountHost>(tmp.path() / "ig", true);
      igHost->useClock(clock);
      igHost->useMessenger(std::make_shared<SendingPlatform>(service));
    }
    AccountHost& h = instagram ? static_cast<AccountHost&>(*igHost) : host;
    Session s;
    s.Cookies = CookieTable{{"c_user", std::to_string(kOwnUID)}, {"xs", "x"}, {"datr", "d"}};
    s.UID = kOwnUID;
    auto dir = h.accountDir("a");
    std::filesystem::create_directories(dir);
    // The stream is a temporary, closed and flushed at the end of this statement, so the file is
    // complete when the account is made on the next line.
    std::ofstream(dir / "session.json") << encodeSession(s);
    acc = Account::newAccount(h, "a");
    ASSERT_TRUE(acc);
    {
      Store& st = acc->store();
      MutexLock l(st.mu);
      Thread& t = st.thread(std::to_string(kPeer));
      t.Name = "Lan";
      t.Unread = 2;
      Thread& secure = st.thread("900");
      secure.E2EE = true;
      secure.FBKey = "100003";
      // Sends addressed to the ordinary key 100003 are led to secure chat 900 by this entry. The
      // 555 entry below leads to an ordinary chat in the same way, so being mapped does not by
      // itself make a chat secure.
      st.Hybrid["100003"] = "900";
      st.thread("100004").Pending = true;
      st.Hybrid["555"] = std::to_string(kPeer);
    }
    if (instagram) return;  // no Instagram client in this build: the account never connects
    acc->Start();
    // Start() connects in the background, so a test may send only once the client is there.
    ASSERT_TRUE(eventually([&] { return acc->client() != nullptr; }));
  }

  std::vector<std::vector<MessengerTask>> batches() {
    MutexLock l(service.mu);
    return service.batches;
  }
  // The pointer outlives the lock taken here. A caller has to lock the store again before reading
  // through it, and it dangles once the chat is erased.
  const Thread* chat(const std::string& id) {
    Store& st = acc->store();
    MutexLock l(st.mu);
    auto it = st.Threads.find(id);
    return it == st.Threads.end() ? nullptr : &it->second;
  }
  // Gives 0 for a missing chat as well as for an empty one.
  size_t stored(const std::string& id) {
    Store& st = acc->store();
    MutexLock l(st.mu);
    auto it = st.Threads.find(id);
    return it == st.Threads.end() ? 0 : it->second.Msgs.size();
  }
  // The 60 s run on the manual clock, so they pass only when a test moves it, however slow the
  // machine is.
  ContextPtr ctx() { return Context::withTimeout(Context::background(clock), 60s); }

  test::TempDir tmp;
  test::ManualClock clock;
  test::FakeAccountHost host{tmp.path()};
  std::unique_ptr<test::FakeAccountHost> igHost;
  Service service;
  std::shared_ptr<Account> acc;
};

TEST_F(SendTest, TextGoesOutWithAReadMarkAndIsStoredUnderTheServersId) {
  open();
  // The extra 250 ms tell the two units apart: the stored date is in whole seconds, 1'700'000'000,
  // while the read mark keeps the milliseconds.
  clock.setUnixMillis(1'700'000'000'250);
  {
    MutexLock l(service.mu);
    service.run = [](const std::vector<MessengerTask>& t) {
      SyncTable answer;
      const auto& send = std::get<SendMessageTask>(t.at(0));
      // The row repeats the offline id the client chose, which is how the send finds the server's
      // id for its message.
      answer.replaceOptimistic.push_back({std::to_string(send.offlineThreadingId), "mid.srv"});
      return std::optional<SyncTable>(answer);
    };
  }
  struct Case {
    const char* key;
    const char* text;
    int64_t thread;  // as sent
    int64_t source;
    bool links;
    std::string storedIn;
  };
  const Case cases[] = {
      {"100002", "Chào Lan", kPeer, kSendSourceInbox, false, "100002"},
      {"555", "xem https://a.vn", kPeer, kSendSourceInbox, true, "100002"},  // mapped key
      {"100004", "Chào", 100004, kSendSourcePending, false, "100004"},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto sent = messenger::send(*acc, ctx(), c.key, c.text);
    ASSERT_TRUE(sent.ok()) << sent.error().text();
    EXPECT_EQ(sent->id(), "mid.srv");
    EXPECT_TRUE(sent->Out);
    EXPECT_EQ(sent->sender(), std::to_string(kOwnUID));
    EXPECT_EQ(sent->text(), c.text);
    EXPECT_EQ(sent->Date, 1'700'000'000);

    auto all = batches();
    // One send makes one batch, the message first and the read mark second; a retry or a separate
    // read mark would raise the count.
    ASSERT_EQ(all.size(), ++n);
    ASSERT_EQ(all.back().size(), 2u);
    const auto& send = std::get<SendMessageTask>(all.back()[0]);
    EXPECT_EQ(send.threadId, c.thread);
    EXPECT_EQ(send.text, c.text);
    EXPECT_EQ(send.source, c.source);
    EXPECT_EQ(send.textHasLinks, c.links);
    EXPECT_EQ(send.sendType, kSendTypeText);
    EXPECT_TRUE(send.attachmentIds.empty());
    // Looks at the low 12 bits alone, so an id with its lower part left empty fails even if the
    // rest is set.
    EXPECT_NE(send.offlineThreadingId & 0xFFF, 0);
    const auto& read = std::get<ThreadMarkReadTask>(all.back()[1]);
    EXPECT_EQ(read.threadId, c.thread);
    EXPECT_EQ(read.lastReadWatermarkMs, 1'700'000'000'250);

    const Thread* t = chat(c.storedIn);
    ASSERT_TRUE(t);
    Store& st = acc->store();
    // Taken after chat(), which locks the same mutex, and released at the end of the round, before
    // the next send needs the store.
    MutexLock l(st.mu);
    ASSERT_FALSE(t->Msgs.empty());
    EXPECT_EQ(t->Msgs.back().id(), "mid.srv");
    EXPECT_EQ(t->Unread, 0);
  }
}

TEST_F(SendTest, ThreeAttemptsAtMostAndNoneAfterTheDeadline) {
  open();
  struct Case {
    const char* name;
    // An attempt first asks for readiness and reaches the service only if that succeeded, so runOk
    // has entries for the ready attempts alone. An attempt more than listed makes at() throw: with
    // "never ready", a single batch sent would do so.
    std::vector<bool> readyOk, runOk;  // per attempt
    bool cancelAfterFirst;
    int attempts;
    const char* error;  // nullptr: sent
  };
  const Case cases[] = {
      {"all fail",
       {true, true, true},
       {false, false, false},
       false,
       3,
       "Gửi tin Messenger thất bại: service down"},
      {"second succeeds", {true, true}, {false, true}, false, 2, nullptr},
      {"never ready", {false, false, false}, {}, false, 3, "Gửi tin Messenger thất bại: not ready"},
      {"deadline passed during the first",
       {false},
       {},
       true,
       1,
       "Gửi tin Messenger thất bại: not ready"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sendCtx = Context::withCancel(Context::background(clock));
    int readyN = 0, runN = 0;
    {
      MutexLock l(service.mu);
      service.readyCalls = 0;
      // Both functions refer to this round's counters and context, so each round installs its own
      // pair and sets the call count back to 0.
      service.ready = [&] {
        bool ok = c.readyOk.at(readyN++);
        // Cancelled during the first attempt: no second one starts, and the error reported is
        // still that attempt's own, not the cancellation.
        if (c.cancelAfterFirst) sendCtx->cancel();
        return ok ? Outcome() : Outcome(Error("not ready"));
      };
      service.run = [&](const std::vector<MessengerTask>&) -> Result<std::optional<SyncTable>> {
        if (!c.runOk.at(runN++)) return Error("service down");
        return std::optional<SyncTable>();
      };
    }
    size_t before = stored("100002");
    auto sent = messenger::send(*acc, sendCtx, "100002", "alo");
    {
      MutexLock l(service.mu);
      // Readiness is asked for once per attempt, so this count is the number of attempts,
      // including those that sent no batch.
      EXPECT_EQ(service.readyCalls, c.attempts);
    }
    if (c.error) {
      ASSERT_FALSE(sent.ok());
      EXPECT_EQ(sent.error().text(), c.error);
      EXPECT_EQ(stored("100002"), before) << "nothing is stored for a failed send";
    } else {
      ASSERT_TRUE(sent.ok());
      EXPECT_EQ(stored("100002"), before + 1);
    }
  }
}

TEST_F(SendTest, RefusedBeforeAnythingGoesOut) {
  open();
  struct Case {
    const char* name;
    std::function<Result<Msg>()> send;
    const char* error;
  };
  MediaIn file;
  file.Data = "%PDF-1.4";
  file.Ext = ".pdf";
  file.IsFile = true;
  // An unknown chat gives the same error for text and for a file, and the empty batch list at the
  // end shows that neither got as far as the service.
  const Case cases[] = {
      {"no such chat", [&] { return messenger::send(*acc, ctx(), "123", "alo"); },
       "Không tìm thấy cuộc trò chuyện"},
      {"no such chat for a file", [&] { return messenger::sendMedia(*acc, ctx(), "123", file); },
       "Không tìm thấy cuộc trò chuyện"},
  };
  for (const auto& c : cases) {
    auto r = c.send();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
  }
  acc->Stop();
  // The chat exists here, so the error comes from the account having no client after Stop().
  auto r = messenger::send(*acc, ctx(), "100002", "alo");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "Messenger chưa kết nối");
  EXPECT_TRUE(batches().empty());
}

TEST_F(SendTest, AChatThatVanishedMeanwhileStillGetsItsMessageBack) {
  open();
  {
    MutexLock l(service.mu);
    service.run = [this](const std::vector<MessengerTask>&) {
      Store& st = acc->store();
      MutexLock sl(st.mu);
      // The chat is erased while the request is under way. This works only because the send
      // doesn't hold the store's lock across the request; otherwise the lock above would never be
      // granted.
      st.Threads.erase("100002");
      return std::optional<SyncTable>();
    };
  }
  auto sent = messenger::send(*acc, ctx(), "100002", "alo");
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(sent->text(), "alo");
  EXPECT_EQ(chat("100002"), nullptr) << "not brought back by the send";
}

TEST_F(SendTest, TwoSendsRacingInOneChatBothLand) {
  open();
  // The first send is held at the service until the second has gone out too.
  Signal secondSent;
  std::atomic<int> calls{0};
  {
    MutexLock l(service.mu);
    service.run = [&](const std::vector<MessengerTask>& t) {
      const auto& send = std::get<SendMessageTask>(t.at(0));
      // The call that finds 0 is the first send and waits; the second finds 1 and releases it. The
      // 10 s limit ends the wait if the second send can't go out while the first is held.
      if (calls++ == 0) {
        secondSent.wait(Context::background(), 10s);
      } else {
        secondSent.fire();
      }
      SyncTable answer;
      answer.replaceOptimistic.push_back(
          {std::to_string(send.offlineThreadingId), "mid." + send.text});
      return std::optional<SyncTable>(answer);
    };
  }
  auto first =
      std::async(std::launch::async, [&] { return messenger::send(*acc, ctx(), "100002", "a"); });
  // Waits until the first send is at the service, which fixes the order of the calls and makes the
  // two sends overlap.
  ASSERT_TRUE(eventually([&] { return calls == 1; }));
  auto second = messenger::send(*acc, ctx(), "100002", "b");
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(first.get().ok());
  Store& st = acc->store();
  MutexLock l(st.mu);
  std::vector<std::string> ids;
  for (const Msg& m : st.Threads.at("100002").Msgs) ids.push_back(std::string(m.id()));
  // Both answers come back at about the same moment: either may be stored first.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"mid.a", "mid.b"}));
}

TEST_F(SendTest, ASecureChatWaitsForItsEncryptedSideAndNeverGoesPlain) {
  open();
  auto pending =
      std::async(std::launch::async, [&] { return messenger::send(*acc, ctx(), "100003", "alo"); });
  // The wait is on the account's clock: move it on until the send gives up.
  int seconds = 0;
  // Each 5 ms of real time moves the account's clock on by 1 s. The bound of 120 steps lies beyond
  // the 60 s of ctx(), and it keeps a send that never gives up from looping here for good.
  while (pending.wait_for(5ms) != std::future_status::ready && seconds < 120) {
    clock.advance(1s);
    ++seconds;
  }
  auto r = pending.get();
  // Counted in seconds of the manual clock. The two checks on the batches and on chat 900 below
  // show that giving up neither fell back to a plain message nor stored one.
  EXPECT_GE(seconds, 29) << "gave up before waiting for the encrypted side";
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "chưa kết nối được phần mã hoá của Messenger, thử lại sau ít phút");
  EXPECT_TRUE(batches().empty());
  EXPECT_EQ(stored("900"), 0u);
}

// A stopped account brings no encrypted side up: its answer comes without the clock moving.
TEST_F(SendTest, ASecureChatOfAStoppedAccountAnswersAtOnce) {
  open();
  acc->Stop();
  auto pending =
      std::async(std::launch::async, [&] { return messenger::send(*acc, ctx(), "100003", "alo"); });
  // These 10 s are real time and the clock stands still, so a send that waits on the account's
  // clock can't be ready by then.
  const bool atOnce = pending.wait_for(10s) == std::future_status::ready;
  // A send that does wait is released, so that the failure doesn't hang the test.
  while (pending.wait_for(5ms) != std::future_status::ready) clock.advance(1s);
  EXPECT_TRUE(atOnce) << "waited on the clock";
  auto r = pending.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "chưa kết nối được phần mã hoá của Messenger, thử lại sau ít phút");
}

TEST_F(SendTest, FilesAreUploadedThenSentByAttachmentId) {
  open();
  MediaIn doc;
  doc.Data = "%PDF-1.4 ...";
  doc.Ext = ".pdf";
  doc.IsFile = true;
  doc.Name = " báo giá.pdf ";
  doc.Caption = "anh xem https://a.vn";
  auto sent = messenger::sendMedia(*acc, ctx(), "100002", doc);
  // The 12 bytes of data, the trimmed name and the type from the extension are what the upload
  // below must have been given.
  ASSERT_TRUE(sent.ok()) << sent.error().text();
  EXPECT_EQ(sent->text(), "📎 báo giá.pdf\nanh xem https://a.vn");
  EXPECT_EQ(sent->kind(), "");
  {
    MutexLock l(service.mu);
    ASSERT_EQ(service.uploads.size(), 1u);
    EXPECT_EQ(service.uploads[0], "100002 báo giá.pdf application/pdf 12");
  }
  // Copied, not bound by reference: batches() returns a temporary, and the task would be gone with
  // it.
  const auto send = std::get<SendMessageTask>(batches().at(0).at(0));
  EXPECT_EQ(send.sendType, kSendTypeAttachment);
  EXPECT_EQ(send.attachmentIds, std::vector<int64_t>{7});
  EXPECT_EQ(send.text, "anh xem https://a.vn");
  EXPECT_FALSE(send.textHasLinks) << "an attachment never carries the link flag";

  struct Case {
    const char* name;
    Result<UploadedMedia> upload;
    const char* error;
  };
  // Two ways to end up without an attachment: the upload fails, or it succeeds with all ids zero.
  // They give different errors, and neither stores a message.
  const Case failures[] = {
      {"upload failed", Error("quota"), "Tải tệp lên Messenger thất bại: quota"},
      {"no attachment id", UploadedMedia{}, "Messenger không nhận tệp này"},
  };
  for (const auto& c : failures) {
    {
      MutexLock l(service.mu);
      service.uploaded = c.upload;
    }
    size_t before = stored("100002");
    auto r = messenger::sendMedia(*acc, ctx(), "100002", doc);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(stored("100002"), before);
  }
  EXPECT_EQ(batches().size(), 1u) << "nothing is sent without an attachment";
}

// The account has never been started, yet the answer is about the document and not the connection,
// so the kind of file is looked at before a client is asked for.
TEST_F(SendTest, InstagramTakesNoDocuments) {
  open(/*instagram=*/true);
  MediaIn doc;
  doc.Data = "x";
  doc.IsFile = true;
  auto r = messenger::sendMedia(*acc, ctx(), "100002", doc);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "Instagram không nhận tệp, chỉ gửi được ảnh hoặc video");
}

}  // namespace
}  // namespace mx
