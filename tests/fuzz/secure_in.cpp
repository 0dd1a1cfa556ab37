// A Messenger account, connected on both sides, whose E2EE client delivers a sequence of
// secure events over a few chats (one-to-one and groups), message ids and senders: decrypted
// messages of every content kind, the richer application's content and unknown bodies, edits,
// reactions and withdrawals, undecryptable messages shown or hidden, read receipts of every
// type, with now and then time passing (the name look-ups a placeholder name starts), a save,
// or a dropped and restored connection. Afterwards the store must hold what any store holds
// (checkStore), and every event the host was handed must be one it reads, naming chats the
// store has.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "account/session.h"
#include "clients/e2ee.h"
#include "store/store.h"
#include "tests/fuzz/support/account_support.h"
#include "tests/fuzz/support/fuzz_support.h"
#include "tests/support/fake_account_host.h"
#include "tests/support/fake_e2ee.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scripted_messenger.h"

namespace {

using namespace std::chrono_literals;
using mx::fuzz::broken;

// The session's c_user cookie and UID carry this same id, and info() compares senders with it, so
// all three must change together.
constexpr const char* kOwn = "100001";
constexpr int kMaxSteps = 48;

// Everything here draws from the one provider behind Draws. Once its bytes run out, a ranged draw
// gives its minimum and a bool gives false, so an event begun on the last bytes still completes.
struct Gen : mx::fuzz::Draws {
  // An id of any characters, JSON's special ones among them.
  std::string anyId() {
    return Draws::anyId({"a", "7", "-", ".", " ", "\"", "\\", "ệ", "😀", "m1"});
  }
  // Never empty: the client refuses a message without an id.
  std::string msgId() {
    // One draw in twenty gives an odd id, the others m1 to m8. With so few names, edits,
    // reactions, receipts and withdrawals often hit an id used before, and messages repeat ids.
    // With no bytes left the draw is 0 and anyId() gives its shortest result, one piece: "a".
    if (in.ConsumeIntegralInRange(0, 19) == 0) return anyId();
    return "m" + std::to_string(in.ConsumeIntegralInRange(1, 8));
  }
  std::string person() {
    static constexpr const char* kPeople[] = {kOwn, "200", "201", "202"};
    if (in.ConsumeIntegralInRange(0, 31) == 0) return anyId();
    return in.PickValueInArray(kPeople);
  }
  // One-to-one chats are named by the other person; groups by their thread number.
  mx::WAAddress chat() {
    // person() may give the account's own id, so a one-to-one chat with oneself occurs too.
    if (in.ConsumeBool()) {
      return {in.PickValueInArray({"9001", "9002"}), 0, std::string(mx::kWAServerGroup)};
    }
    return {person(), 0, std::string(mx::kWAServerUser)};
  }

  std::optional<mx::WAMediaTransport> transport() {
    if (rarely()) return std::nullopt;
    mx::WAMediaTransport t;
    if (!rarely()) {
      // A braced list is evaluated left to right, so the same bytes always fill the same fields.
      // ConsumeBytesAsString returns fewer than 32 bytes when the input is nearly used up, so
      // short values occur here as well.
      t.integral = mx::WAIntegral{in.ConsumeBytesAsString(32), in.ConsumeBytesAsString(32),
                                  in.ConsumeBytesAsString(32),
                                  "/v/" + in.ConsumeRandomLengthString(8), ms() / 1000};
    }
    if (in.ConsumeBool()) t.ancillary.fileLength = in.ConsumeIntegral<uint64_t>();
    t.ancillary.mime = in.PickValueInArray({"image/jpeg", "video/mp4", "audio/ogg", "", "x/y"});
    if (in.ConsumeBool()) {
      t.ancillary.thumbnail =
          mx::WAThumbnail{in.ConsumeIntegral<uint32_t>(), in.ConsumeIntegral<uint32_t>(), {}};
    }
    return t;
  }
  // No caption and an empty caption are different values, and both occur, since text() may return
  // an empty string.
  std::optional<std::string> caption() {
    if (in.ConsumeBool()) return std::nullopt;
    return text();
  }
  mx::WAImage image() {
    return {transport(), in.ConsumeIntegral<uint32_t>(), in.ConsumeIntegral<uint32_t>()};
  }
  mx::WAContent content() {
    // Cases 0 to 13 are spelled out, so default stands for 14 alone. A new kind needs both its
    // case and a higher upper bound, or it is never drawn.
    switch (in.ConsumeIntegralInRange(0, 14)) {
      case 0:
        return mx::WAUnknownContent{};
      case 1:
        return mx::WAText{text()};
      case 2:
        return mx::WAExtendedText{text()};
      case 3:
        // std::nullopt and a WAImage have no common type for the conditional, so one branch has to
        // name the optional.
        return mx::WAImageMessage{rarely() ? std::nullopt : std::optional<mx::WAImage>(image()),
                                  caption()};
      case 4:
        return mx::WAStickerMessage{
            rarely() ? std::nullopt : std::optional<mx::WASticker>(mx::WASticker{transport()})};
      case 5: {
        std::optional<mx::WAVideo> v;
        if (!rarely()) {
          v = mx::WAVideo{transport(),
                          in.ConsumeBool() ? std::optional<uint32_t>(in.ConsumeIntegral<uint32_t>())
                                           : std::nullopt,
                          text(),
                          in.ConsumeBool(),
                          in.ConsumeIntegral<uint32_t>(),
                          in.ConsumeIntegral<uint32_t>(),
                          in.ConsumeBytesAsString(8),
                          in.ConsumeBool()};
        }
        return mx::WAVideoMessage{std::move(v), caption()};
      }
      case 6:
        return mx::WAAudioMessage{rarely() ? std::nullopt
                                           : std::optional<mx::WAAudio>(mx::WAAudio{transport()})};
      case 7:
        return mx::WADocumentMessage{
            rarely() ? std::nullopt : std::optional<mx::WADocument>(mx::WADocument{transport()}),
            text()};
      case 8:
        return mx::WAViewOnce{};
      case 9:
        return mx::WALocation{text(), text()};
      case 10:
        return mx::WAContactCard{};
      case 11:
        return mx::WAPollCreation{text()};
      case 12:
        return mx::WAEdit{msgId(), text()};
      case 13:
        return mx::WAReaction{msgId(), in.ConsumeBool() ? "👍" : text()};
      default:
        return mx::WAPollUpdate{};
    }
  }
  mx::WARichMessage rich() {
    switch (in.ConsumeIntegralInRange(0, 3)) {
      case 0:
        return {mx::WALinkPreview{text(), text()}};
      case 1: {
        mx::WAGallery g;
        if (!rarely()) {
          // The list has to be emplaced before anything is pushed through g.images. A gallery that
          // skips this block has no list at all, which is not the same as an empty one.
          g.images.emplace();
          some(3, [&] { g.images->push_back(image()); });
        }
        return {std::move(g)};
      }
      case 2:
        return {mx::WACommonSticker{}};
      default:
        return {mx::WAOtherRichContent{}};
    }
  }

  mx::WAMessageInfo info() {
    mx::WAMessageInfo i;
    i.id = msgId();
    i.chat = chat();
    i.sender = {person(), static_cast<uint16_t>(in.ConsumeIntegralInRange(0, 3)),
                std::string(mx::kWAServerUser)};
    // Derived from the sender and not drawn, so the two never contradict each other. The chat is
    // drawn on its own, though: a one-to-one chat with 201 may carry a message sent by 202.
    i.fromMe = i.sender.user == kOwn;
    i.pushName = in.ConsumeBool() ? text() : "";
    i.timestampMs = ms();
    return i;
  }
  mx::WAEvent event() {
    // Cases 0 to 4 get one draw in ten each. Default takes 5 to 9, so half of the events are
    // messages with ordinary content.
    switch (in.ConsumeIntegralInRange(0, 9)) {
      case 0:
        return mx::WAUndecryptableEvent{info(), in.ConsumeBool()};
      case 1: {
        mx::WAReceiptEvent r;
        // Listing "read-self" twice gives it two picks in five, against one in five for each other
        // type.
        r.type = in.PickValueInArray({"read-self", "read-self", "read", "delivery", ""});
        r.chat = chat();
        if (in.ConsumeBool()) r.sender = {person(), 0, std::string(mx::kWAServerUser)};
        some(3, [&] { r.ids.push_back(msgId()); });
        r.timestampMs = ms();
        return r;
      }
      case 2: {
        // A withdrawal: the key names the message, its chat and (in a group) its sender.
        mx::WAApplicationData d;
        // Without the key the event is application data that withdraws nothing.
        if (!rarely()) {
          mx::WAMessageKey k;
          k.remoteAddress = in.ConsumeBool() ? chat().text() : "";
          // The one id that may be empty on purpose: msgId() itself never returns an empty text.
          k.id = rarely() ? "" : msgId();
          // Drawn apart from the participant below, so a key can claim to be the account's own and
          // still name someone else.
          k.fromMe = in.ConsumeBool();
          k.participant = in.ConsumeBool() ? person() + "@msgr" : "";
          d.revoke = std::move(k);
        }
        return mx::WAMessageEvent{info(), mx::WAConsumerMessage{std::move(d)}, ""};
      }
      case 3:
        return mx::WAMessageEvent{info(), rich(), in.ConsumeBool() ? msgId() : ""};
      case 4:
        return mx::WAMessageEvent{
            info(),
            in.ConsumeBool() ? mx::WAConsumerMessage{mx::WAOtherPayload{}}
                             : decltype(mx::WAMessageEvent::body){mx::WAOtherApplication{}},
            ""};
      default:
        return mx::WAMessageEvent{info(), mx::WAConsumerMessage{content()},
                                  in.ConsumeBool() ? msgId() : ""};
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // The provider can't be copied, so g draws from this very `in`, and remaining_bytes() in the
  // loop below counts what the generator used.
  Gen g{{in}};
  mx::fuzz::InputAccount input;
  mx::test::ManualClock& clock = input.clock;
  const std::filesystem::path& dir = input.dir;
  {
    // A logged-in session without a device yet: the first connection registers one.
    mx::Session s;
    s.Cookies = mx::CookieTable{{"c_user", kOwn}, {"xs", "x1"}, {"datr", "d"}};
    s.UID = 100001;
    std::filesystem::create_directories(dir);
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before newAccount runs below.
    std::ofstream(dir / "session.json") << mx::encodeSession(s);
  }

  auto platform = std::make_shared<mx::test::ScriptedPlatform>();
  auto e2ee = std::make_shared<mx::test::FakeE2EE>();
  {
    // The inner block ends the host, the clients and the account before `input` goes out of scope
    // and deletes the account's directory.
    mx::test::FakeAccountHost host(mx::fuzz::dataRoot());
    host.useClock(clock);
    host.useMessenger(platform);
    host.useE2EE(e2ee);
    platform->useE2EE(e2ee);
    auto acc = mx::Account::newAccount(host, input.slot.accountId);
    if (!acc) broken("no account");
    acc->Start();
    std::shared_ptr<mx::test::ScriptedClient> msgr;
    // The client is created by the account's own work after Start(), so it has to be waited for.
    // An event fired before the handler is set would have nobody to take it.
    mx::fuzz::waitUntil(
        [&] {
          auto all = platform->clients();
          msgr = all.empty() ? nullptr : all.back();
          return msgr && msgr->hasHandler() && msgr->connects() > 0;
        },
        "the Messenger connection");
    mx::fuzz::settle(*acc);
    msgr->fire(mx::MetaConnected{});
    std::shared_ptr<mx::test::FakeWAClient> wa;
    mx::fuzz::waitUntil(
        [&] {
          wa = e2ee->client(0);
          // Waiting for the handler alone is not enough: the account must also hold this client as
          // its own before events are fired.
          return wa && wa->hasHandler() && acc->waClient() == wa;
        },
        "the E2EE client");
    mx::fuzz::settle(*acc);
    // Settling after each event finishes its work before the next one is drawn, so the order of
    // the bytes decides the order of the work and not the thread timing.
    auto fire = [&](const mx::WAEvent& ev) {
      if (!wa->fire(ev)) broken("the E2EE client lost its handler");
      mx::fuzz::settle(*acc);
    };
    fire(mx::WAConnectedEvent{});

    // Ends after 48 steps or once the bytes are used up, whichever comes first. A step that starts
    // with a single byte left still runs to its end.
    for (int step = 0; step < kMaxSteps && in.remaining_bytes() > 0; ++step) {
      // Values 3 to 19 fall to default, so 17 steps in 20 deliver an event, and time, save and
      // reconnection get one in 20 each.
      switch (in.ConsumeIntegralInRange(0, 19)) {
        case 0:
          mx::fuzz::passTime(clock, *acc,
                             std::chrono::milliseconds(in.ConsumeIntegralInRange(0, 90'000)));
          break;
        case 1:
          host.timers.fireAll();  // the store's save
          break;
        case 2:
          // Both events belong to one step, so no later step finds the E2EE side left
          // disconnected.
          fire(mx::WADisconnectedEvent{});
          fire(mx::WAConnectedEvent{});
          break;
        default:
          fire(g.event());
          break;
      }
    }

    // Takes acc by reference and resets it, so the account is gone after this call. Chat keys must
    // start with the given prefix, as in "fb:200".
    mx::fuzz::stopAndCheck(acc, host, "fb:");
  }
  return 0;
}
