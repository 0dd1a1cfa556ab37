// Secure messages arriving at a connected account: filing, counts and events, replacement of a
// placeholder, the account's own messages from its other devices, names, edits and withdrawals
// (only by their sender, in their chat), read marks from other devices and undecryptable ones.
#include <gtest/gtest.h>

#include "store/convert_secure.h"
#include "tests/account/e2ee_fixture.h"

namespace mx {
namespace {

using test::eventually;

// Milliseconds, and a whole second on purpose: the tests expect Date as kAt / 1000, in seconds,
// but ReadTS in milliseconds, and kAt / 1000 * 1000 gives back exactly kAt.
constexpr int64_t kAt = 1'700'000'100'000;

// With group set only the chat's server changes; the sender stays on the user server. Every
// message gets the same timestamp, so a test that needs a later time adds to kAt itself.
WAMessageInfo infoOf(std::string id, std::string chat, std::string sender, bool group = false) {
  WAMessageInfo i;
  i.id = std::move(id);
  i.chat = {std::move(chat), 0, std::string(group ? kWAServerGroup : kWAServerUser)};
  i.sender = {std::move(sender), 3, std::string(kWAServerUser)};
  i.pushName = "Lan";
  i.timestampMs = kAt;
  return i;
}
WAMessageEvent textFrom(WAMessageInfo info, std::string text) {
  return {std::move(info), WAConsumerMessage{WAContent{WAText{std::move(text)}}}, ""};
}

class SecureInTest : public test::E2EEFixture {
 protected:
  void SetUp() override {
    wa = connectedClient();
    // A fatal failure in SetUp keeps the test body from running, so the tests use wa without
    // checking it.
    ASSERT_TRUE(wa);
  }
  // The events of one type so far.
  std::vector<nlohmann::json> eventsOf(std::string_view type) {
    // Copies everything recorded since the test began, so a test that wants only new events
    // compares with an earlier count. An event without a type counts as "" and is passed over.
    std::vector<nlohmann::json> out;
    for (const auto& e : host.eventsSoFar()) {
      if (e.value("type", "") == type) out.push_back(e);
    }
    return out;
  }
  std::optional<Thread> thread(const std::string& id) {
    // findThread points into the store, so the thread is copied while the lock is held. The copy
    // doesn't follow later messages; call again after each fire. An unknown id gives nullopt.
    MutexLock l(acc->store().mu);
    const Thread* t = acc->store().findThread(id);
    return t ? std::optional<Thread>(*t) : std::nullopt;
  }

  std::shared_ptr<test::FakeWAClient> wa;
};

TEST_F(SecureInTest, AMessageIsFiledCountedAndAnnouncedOnce) {
  wa->fire(WAUndecryptableEvent{infoOf("m1", "200", "200"), false});
  auto t = thread("200");
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->E2EE);
  EXPECT_FALSE(t->Group);
  EXPECT_EQ(t->Name, "Lan") << "a one-to-one chat takes its name from the sender's";
  EXPECT_EQ(t->Unread, 1);
  ASSERT_EQ(t->Msgs.size(), 1u);
  EXPECT_EQ(t->Msgs[0].text(), kUndecryptableText);
  EXPECT_EQ(t->Msgs[0].Date, kAt / 1000);
  EXPECT_EQ(t->Msgs[0].sender(), "200");
  EXPECT_TRUE(t->Msgs[0].E2EE);
  EXPECT_EQ(eventsOf("message").size(), 1u);

  // Decrypted later under the same id: the placeholder is replaced, without a second event.
  wa->fire(textFrom(infoOf("m1", "200", "200"), "xin chào"));
  t = thread("200");
  ASSERT_EQ(t->Msgs.size(), 1u);
  EXPECT_EQ(t->Msgs[0].text(), "xin chào");
  EXPECT_EQ(t->Unread, 1);
  EXPECT_EQ(eventsOf("message").size(), 1u);

  // A hidden undecryptable message leaves nothing.
  wa->fire(WAUndecryptableEvent{infoOf("m2", "200", "200"), true});
  EXPECT_EQ(thread("200")->Msgs.size(), 1u);
}

TEST_F(SecureInTest, OwnMessagesFromOtherDevicesGroupsAndMappedChats) {
  wa->fire(textFrom(infoOf("m1", "200", "200"), "hỏi"));
  // 100001 is the account's own id: the chat is still 200, but the message must come out as Out.
  WAMessageInfo mine = infoOf("m2", "200", "100001");
  wa->fire(textFrom(mine, "đáp"));
  auto t = thread("200");
  ASSERT_EQ(t->Msgs.size(), 2u);
  EXPECT_TRUE(t->Msgs[1].Out);
  // Answering from another device implies the chat was read there: the unread count left by m1
  // drops to 0 and ReadTS moves to the answer's time.
  EXPECT_EQ(t->Unread, 0);
  EXPECT_EQ(t->ReadTS, kAt / 1000 * 1000);

  wa->fire(textFrom(infoOf("g1", "900", "200", /*group=*/true), "cả nhóm"));
  EXPECT_TRUE(thread("900")->Group);

  {
    // The block gives the lock back before the message is fired and before thread() takes the same
    // lock.
    MutexLock l(acc->store().mu);
    acc->store().Hybrid["555"] = "777";
  }
  wa->fire(textFrom(infoOf("h1", "555", "300"), "qua khoá cũ"));
  // The message was addressed to 555, yet it is filed under 777, the id that Hybrid maps it to.
  ASSERT_TRUE(thread("777"));
  EXPECT_EQ(thread("777")->Msgs.size(), 1u);
}

TEST_F(SecureInTest, EditsAndWithdrawalsCountOnlyFromTheSenderInTheChat) {
  wa->fire(textFrom(infoOf("m1", "200", "200"), "gốc"));
  // Gives 300 a chat of its own, so the attempts from there fail on the mismatch and not because
  // the chat is unknown.
  wa->fire(textFrom(infoOf("x1", "300", "300"), "chat khác"));
  auto edit = [&](std::string chat, std::string sender, std::string target) {
    wa->fire(WAMessageEvent{infoOf("e", std::move(chat), std::move(sender)),
                            WAConsumerMessage{WAContent{WAEdit{std::move(target), "sửa"}}}, ""});
  };
  auto revoke = [&](std::string chat, std::string sender, std::string target) {
    wa->fire(WAMessageEvent{
        infoOf("r", std::move(chat), std::move(sender)),
        WAConsumerMessage{WAApplicationData{WAMessageKey{"", std::move(target), false, ""}}}, ""});
  };
  edit("200", "300", "m1");  // another sender
  edit("300", "300", "m1");  // another chat
  revoke("200", "300", "m1");
  revoke("300", "300", "m1");
  // Looked at after all four attempts, so a single accepted one is enough to fail here.
  EXPECT_EQ(thread("200")->Msgs[0].text(), "gốc");
  EXPECT_TRUE(thread("200")->Msgs[0].gone().empty());
  EXPECT_TRUE(eventsOf("msg_unsent").empty());

  // The two texts above have already been announced, so the edit is measured against this count
  // and not against zero.
  const size_t messages = eventsOf("message").size();
  edit("200", "200", "m1");
  EXPECT_EQ(thread("200")->Msgs[0].text(), "sửa");
  EXPECT_EQ(eventsOf("message").size(), messages) << "an edit sends no event";
  revoke("200", "200", "m1");
  // A withdrawn message keeps its place in Msgs; only gone() turns non-empty.
  EXPECT_FALSE(thread("200")->Msgs[0].gone().empty());
  EXPECT_EQ(eventsOf("msg_unsent").size(), 1u);
}

TEST_F(SecureInTest, OnlyReadSelfReceiptsMarkTheChatRead) {
  wa->fire(textFrom(infoOf("m1", "200", "200"), "a"));
  // The same receipt is sent twice with only its type changed, so the type alone decides. The
  // second sets ReadTS to the receipt's own time, kAt + 5000, not to that of m1.
  wa->fire(WAReceiptEvent{"read", {"200", 0, "msgr"}, {}, {"m1"}, kAt + 5000});
  EXPECT_EQ(thread("200")->Unread, 1);
  wa->fire(WAReceiptEvent{"read-self", {"200", 0, "msgr"}, {}, {"m1"}, kAt + 5000});
  EXPECT_EQ(thread("200")->Unread, 0);
  EXPECT_EQ(thread("200")->ReadTS, kAt + 5000);
}

}  // namespace
}  // namespace mx
