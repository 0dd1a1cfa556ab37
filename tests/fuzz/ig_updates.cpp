// An Instagram account, logged in and connected, fed a sequence of live updates over a few
// chats, messages and senders (every kind of update and of message content, chats known and
// unknown, empty ids, times zero, negative and huge), fired one at a time through its client as
// the live connection delivers them, with now and then time passing (the catch-up, the
// backfill, the thread list), a save, or a dropped and restored connection. Every chat detail,
// message page and thread page the account asks for is answered from the input: a record, an
// error or nothing. Afterwards the store must hold what any store holds (checkStore), and every
// event the host was handed must be one it reads, naming chats the store has.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "clients/instagram.h"
#include "store/store.h"
#include "tests/fuzz/support/account_support.h"
#include "tests/fuzz/support/fuzz_support.h"
#include "tests/support/fake_account_host.h"
#include "tests/support/fake_instagram.h"
#include "tests/support/manual_clock.h"

namespace {

using namespace std::chrono_literals;
using mx::fuzz::broken;
using mx::test::FakeIG;

// Also one of the people person() draws, so the account's own messages, reactions and read
// receipts mix with those of others.
constexpr int64_t kOwn = FakeIG::kOwnId;
// Bounds the work of one long input, as each step may wait for the account's tasks to settle.
constexpr int kMaxSteps = 48;

// Builds Instagram records from the input, from single ids up to whole threads and updates. It
// holds no state of its own beyond the provider it draws from, so the order of the draws is what
// gives an input its meaning; moving one changes every record after it.
struct Gen : mx::fuzz::Draws {
  // An id of any characters, JSON's special ones among them.
  std::string anyId() {
    // The qualifier is needed: this method hides the base's anyId, and an unqualified call would
    // find only the version without parameters.
    return Draws::anyId(
        {"a", "Z", "7", "-", ".", " ", "\"", "\\", "/", "\x01", "ệ", "😀", "t1", "m1"});
  }
  // Mostly one of a few ids (prefix 1 to n); now and then none or any text.
  std::string fewOr(const char* prefix, int n) {
    // Two of the twenty values leave the pool, one for an empty id and one for any text. With
    // prefix "t" and n = 4, the other eighteen give t1 to t4, so updates often hit the same chat.
    switch (in.ConsumeIntegralInRange(0, 19)) {
      case 0:
        return "";
      case 1:
        return anyId();
      default:
        return prefix + std::to_string(in.ConsumeIntegralInRange(1, n));
    }
  }
  // t1 and t2 are in the mailbox, t3 and t4 only live.
  std::string threadId() { return fewOr("t", 4); }
  std::string msgId() { return fewOr("m", 8); }
  int64_t person() {
    static constexpr int64_t kPeople[] = {kOwn, 11, 12, 13, 0, -1};
    if (rarely()) return in.ConsumeIntegral<int64_t>();
    return in.PickValueInArray(kPeople);
  }
  std::string url() {
    if (in.ConsumeBool()) return "";
    if (rarely()) return text();
    return "https://scontent.cdninstagram.com/v/" + std::to_string(in.ConsumeIntegral<uint8_t>());
  }

  // An empty optional stands for a null entry in a list, which the account must get past; the
  // other lists here mix in such entries too.
  std::optional<mx::IGAttachment> attachment() {
    if (rarely()) return std::nullopt;
    return mx::IGAttachment{url(), url(), url(), url(), in.ConsumeBool() ? "" : text()};
  }
  mx::IGAttachments attachments() {
    mx::IGAttachments out;
    some(3, [&] { out.push_back(attachment()); });
    return out;
  }
  std::optional<mx::IGPreviewImage> preview() {
    if (in.ConsumeBool()) return std::nullopt;
    return mx::IGPreviewImage{url(), url()};
  }
  mx::IGContent content() {
    switch (in.ConsumeIntegralInRange(0, 11)) {
      case 0:
        return mx::IGTextContent{text()};
      case 1:
        return mx::IGImageContent{attachments()};
      case 2:
        return mx::IGVideoContent{attachments()};
      case 3:
        return mx::IGMultiMediaContent{attachments()};
      case 4:
        return mx::IGViewOnceImageContent{in.ConsumeIntegralInRange<int64_t>(0, 3), attachment()};
      case 5:
        return mx::IGViewOnceVideoContent{in.ConsumeIntegralInRange<int64_t>(0, 3), attachment()};
      case 6: {
        mx::IGAnimatedContent c;
        some(2, [&] {
          if (rarely()) {
            c.attachments.push_back(std::nullopt);
          } else {
            c.attachments.push_back(mx::IGAnimatedAttachment{url(), url(), in.ConsumeBool()});
          }
        });
        return c;
      }
      case 7: {
        mx::IGAudioContent c;
        some(2, [&] {
          if (rarely()) {
            c.attachments.push_back(std::nullopt);
          } else {
            c.attachments.push_back(mx::IGAudioAttachment{url()});
          }
        });
        return c;
      }
      case 8:
        return mx::IGStickerContent{url()};
      case 9: {
        mx::IGSharedContent c;
        if (in.ConsumeBool()) {
          c.extended = mx::IGExtendedContent{text(), text(), text(), url(), preview(), preview()};
        }
        c.extendedText = text();
        return c;
      }
      case 10:
        return mx::IGAdminTextContent{};
      default:
        return mx::IGOtherContent{text()};
    }
  }
  std::optional<mx::IGUser> user(int64_t mid) {
    if (rarely()) return std::nullopt;
    return mx::IGUser{mid, in.ConsumeRandomLengthString(8), text(),
                      in.ConsumeBool() ? "u" + std::to_string(mid) : "", url()};
  }
  // Half the messages name the given thread, the others draw an id of their own, so a message can
  // disagree with the update or page that carries it. Records built for Answers pass an empty
  // thread, and Answers::detail fills that in later.
  mx::IGMessage message(std::string thread) {
    mx::IGMessage m;
    m.id = msgId();
    m.senderMessagingId = person();
    m.threadId = in.ConsumeBool() ? std::move(thread) : threadId();
    m.timestampMs = ms();
    m.text = in.ConsumeBool() ? text() : "";
    m.snippet = in.ConsumeBool() ? text() : "";
    m.replyToId = in.ConsumeBool() ? msgId() : "";
    // The sender's user repeats senderMessagingId, so that field has to be drawn before this line.
    if (in.ConsumeBool()) m.sender = mx::IGSender{text(), user(m.senderMessagingId)};
    some(3, [&] {
      if (rarely()) {
        m.reactions.push_back(std::nullopt);
      } else {
        m.reactions.push_back(mx::IGReaction{person(), in.ConsumeBool() ? "❤️" : text()});
      }
    });
    // When skipped, the content keeps its default value, a case of its own beside the kinds
    // content() makes.
    if (!rarely()) m.content = content();
    return m;
  }
  std::optional<mx::IGMessagePage> page(const std::string& thread) {
    if (rarely()) return std::nullopt;
    mx::IGMessagePage p;
    some(4, [&] {
      if (rarely()) {
        p.messages.push_back(std::nullopt);
      } else {
        p.messages.push_back(message(thread));
      }
    });
    // Cursor and hasNext are drawn apart, so a page may promise more without a cursor, or carry a
    // cursor and promise nothing.
    p.endCursor = in.ConsumeBool() ? "c" + std::to_string(in.ConsumeIntegral<uint8_t>()) : "";
    p.hasNext = in.ConsumeBool();
    return p;
  }
  mx::IGThread thread(std::string id) {
    static constexpr const char* kFolders[] = {"INBOX", "PENDING", "pending_inbox", "", "GENERAL"};
    mx::IGThread t;
    t.id = std::move(id);
    // Keys from 0 to 9 make different chats collide on one key now and then.
    t.threadKey = rarely() ? in.ConsumeIntegral<int64_t>() : in.ConsumeIntegralInRange(0, 9);
    // Made from the id known now: thread("t1") may give "long-t1", while a record built with an
    // empty id gives "long-", even after detail() names it.
    t.longId = in.ConsumeBool() ? "long-" + t.id : "";
    t.group = in.ConsumeBool();
    if (in.ConsumeBool()) t.viewer = user(kOwn);
    t.title = in.ConsumeBool() ? text() : "";
    t.pictureUrl = url();
    t.participants.push_back(user(kOwn));
    some(3, [&] { t.participants.push_back(user(person())); });
    t.lastActivityMs = ms();
    t.messages = page(t.id);
    some(2, [&] {
      if (rarely()) {
        t.readReceipts.push_back(std::nullopt);
      } else {
        t.readReceipts.push_back(mx::IGReadReceipt{person(), ms()});
      }
    });
    t.markedUnread = in.ConsumeBool();
    t.folder = in.PickValueInArray(kFolders);
    return t;
  }

  mx::IGUpdate update() {
    mx::IGUpdate u;
    u.threadId = threadId();
    // Values 7 to 9 fall to the default, so three updates in ten bring a new message and the other
    // kinds have something to act on.
    switch (in.ConsumeIntegralInRange(0, 9)) {
      case 0:
        u.change = mx::IGNameChanged{};
        break;
      case 1:
        u.change = mx::IGReactionAdded{msgId(), mx::IGReaction{person(), text()}};
        break;
      case 2:
        u.change = mx::IGReactionRemoved{msgId(), person()};
        break;
      case 3:
        u.change = mx::IGMarkedRead{ms()};
        break;
      case 4:
        u.change = mx::IGEdited{msgId(), text()};
        break;
      case 5:
        u.change = mx::IGUnsent{msgId()};
        break;
      case 6:
        u.change = mx::IGIgnoredUpdate{in.ConsumeRandomLengthString(8)};
        break;
      default:
        u.change = mx::IGNewMessage{rarely() ? std::nullopt
                                             : std::optional<mx::IGMessage>(message(u.threadId))};
        break;
    }
    return u;
  }
};

// How the platform answers the requests of the step under way: what the input chose before the
// step, served to every request of that step (the account's tasks ask while the target waits).
struct Answers {
  // kRecord answers with the record under the id asked for, kOtherRecord leaves its id empty,
  // kNoThread succeeds without a thread, and kError fails with status 500.
  enum class Detail { kRecord, kOtherRecord, kNoThread, kError };
  struct Plan {
    Detail detail = Detail::kError;
    mx::IGThread record;
    std::optional<mx::IGMessagePage> older;
    bool olderFails = false;
    std::optional<mx::IGThreadPage> threads;
  };

  // Guards plan between the fuzz target, which replaces it in choose(), and the account's tasks,
  // whose requests read it.
  mx::Mutex mu;
  Plan plan GUARDED_BY(mu);

  // Makes all draws for a step up front and swaps the plan in under the lock. The answering
  // methods never touch the input, so the timing or number of requests can't change what the
  // remaining bytes mean.
  void choose(Gen& g) {
    Plan p;
    p.detail = g.in.PickValueInArray({Detail::kRecord, Detail::kRecord, Detail::kOtherRecord,
                                      Detail::kNoThread, Detail::kError});
    // The id stays empty because the chat that will be asked for isn't known yet.
    p.record = g.thread("");
    p.older = g.page("");
    p.olderFails = g.rarely();
    // Without this page the thread list still succeeds, but holds none.
    if (g.in.ConsumeBool()) {
      mx::IGThreadPage page;
      g.some(2, [&] { page.threads.push_back(g.thread(g.threadId())); });
      page.endCursor = g.in.ConsumeBool() ? "next" : "";
      page.hasNext = g.in.ConsumeBool();
      p.threads = std::move(page);
    }
    mx::MutexLock l(mu);
    plan = std::move(p);
  }

  mx::Result<mx::IGThreadDetail> detail(const mx::IGThreadDetailVars& v) {
    mx::MutexLock l(mu);
    switch (plan.detail) {
      case Detail::kError:
        return mx::Error("HTTP status 500", mx::ErrKind::kHttpStatus, 500);
      case Detail::kNoThread:
        return mx::IGThreadDetail{};
      case Detail::kOtherRecord:
        break;
      case Detail::kRecord:
        // Set anew on each request, so a step that asks for t1 and then t2 gets each under its own
        // id.
        plan.record.id = v.threadId;
        break;
    }
    // A copy, because the loop below writes thread ids into the messages. Done on the plan itself,
    // a request for t1 would leave t1 in messages later served for t2.
    mx::IGThread t = plan.record;
    if (t.messages) {
      for (auto& m : t.messages->messages) {
        if (m && m->threadId.empty()) m->threadId = t.id;
      }
    }
    return mx::IGThreadDetail{std::move(t), {}};
  }
  // Ignores which chat or cursor is asked for: within a step, every request gets the same page or
  // the same timeout. A page with hasNext set can therefore come back with the same messages.
  mx::Result<mx::IGMessageList> older(const mx::IGMessageListVars&) {
    mx::MutexLock l(mu);
    if (plan.olderFails) return mx::Error("timeout", mx::ErrKind::kDeadline);
    return mx::IGMessageList{plan.older, {}};
  }
  mx::Result<mx::IGThreadList> threadList(const mx::IGThreadListVars&) {
    mx::MutexLock l(mu);
    return mx::IGThreadList{plan.threads, {}};
  }
};

// The ds_user_id matches the user id in the inbox answer that the login is given.
mx::CookieTable cookies() {
  return {{"sessionid", "s1"}, {"csrftoken", "c1"}, {"ds_user_id", "17841400000000001"}};
}

}  // namespace

// Logs in an account over a fake client, connects it, then plays up to 48 steps and checks the
// store and the events. The fallbacks hold answers by reference, so it is declared outside the
// inner block and outlives the host and account that send requests.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // Gen draws from this same provider, so its draws and the direct ones below share one position
  // in the input.
  Gen g{{in}};
  mx::fuzz::InputAccount input;
  mx::test::ManualClock& clock = input.clock;

  auto ig = std::make_shared<FakeIG>();
  Answers answers;
  ig->detail.setFallback([&](const mx::IGThreadDetailVars& v) { return answers.detail(v); });
  ig->messages.setFallback([&](const mx::IGMessageListVars& v) { return answers.older(v); });
  ig->threads.setFallback([&](const mx::IGThreadListVars& v) { return answers.threadList(v); });

  // The mailbox the login brings: chats t1 and t2, each perhaps, and more pages perhaps.
  mx::IGThreadPage mailbox;
  for (const char* id : {"t1", "t2"}) {
    if (in.ConsumeBool()) mailbox.threads.push_back(g.thread(id));
  }
  if (in.ConsumeBool()) {
    mailbox.endCursor = "more";
    mailbox.hasNext = true;
  }
  // Needed before the account exists: a request made during login or connecting would otherwise
  // meet the default plan, whose detail is an error.
  answers.choose(g);

  {
    mx::test::FakeAccountHost host(mx::fuzz::dataRoot(), /*instagram=*/true);
    host.useClock(clock);
    host.useInstagram(ig);
    auto acc = mx::Account::newAccount(host, input.slot.accountId);
    if (!acc) broken("no account");
    // Queued before Login, which takes its mailbox from here; the mailbox is moved away, so it
    // must be complete by now.
    ig->inbox.push(FakeIG::inboxOf("17841400000000001", "Người Dùng IG", std::move(mailbox)));
    if (auto r = acc->Login(mx::Context::background(clock), cookies()); !r) {
      broken("the login failed", r.error().text());
    }
    std::shared_ptr<mx::test::FakeIGClient> cli;
    // The client appears only once the account's connect step has run, so client(0) may be null at
    // first. The events below need one that has connected.
    mx::fuzz::waitUntil(
        [&] {
          cli = ig->client(0);
          return cli && cli->connects() > 0;
        },
        "the connect step");
    mx::fuzz::settle(*acc);
    // The outer result says whether a handler was there, the inner one what it answered. Settling
    // before returning lets the tasks an event started finish under the current plan, before the
    // next step replaces it.
    auto fire = [&](const mx::IGEvent& ev) {
      auto r = cli->fire(ev);
      if (!r) broken("the client lost its handler");
      mx::fuzz::settle(*acc);
      return *r;
    };
    (void)fire(mx::IGConnected{});
    if (acc->state() != "connected") broken("not connected", acc->state());

    for (int step = 0; step < kMaxSteps && in.remaining_bytes() > 0; ++step) {
      // Comes before the kind of step is drawn. If it uses up the input, the kind falls to 0 and
      // the time to 0 ms, and the loop ends after this step.
      answers.choose(g);
      // Of twenty values, two pass time, one saves, one drops the connection and sixteen send a
      // live update.
      switch (in.ConsumeIntegralInRange(0, 19)) {
        case 0:
        case 1:
          mx::fuzz::passTime(clock, *acc,
                             std::chrono::milliseconds(in.ConsumeIntegralInRange(0, 90'000)));
          break;
        case 2:
          host.timers.fireAll();  // the store's save
          break;
        case 3:
          // An error from the handler would mean giving up on the connection. A network drop must
          // not do that, so the same client then reports itself connected again.
          if (!fire(mx::IGDisconnected{mx::Error("connection reset", mx::ErrKind::kNetwork)})) {
            broken("a dropped connection stopped the reconnecting");
          }
          (void)fire(mx::IGConnected{});
          break;
        default:
          // However odd the update, the handler has to accept it; one bad record must not cost the
          // account its connection.
          if (auto r = fire(mx::IGLiveUpdate{g.update()}); !r) {
            broken("a live update ended the connection", r.error().text());
          }
          break;
      }
    }

    // Runs inside the block, while the host and the events it was handed still exist.
    mx::fuzz::stopAndCheck(acc, host, "ig:");
  }
  return 0;
}
