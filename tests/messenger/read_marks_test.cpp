// The pure side of marking a chat read: which mark-read tasks go out for which chat, the read
// receipt batch (its window, what it leaves out, its order) and the receipts' addresses.
#include "messenger/read_marks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mx {
namespace {

// Checks the steps that turn a chat into read marks, using plain values and no account or client.
// receiptBatch groups message ids by sender, and readReceipts turns such a batch into addressed
// receipts; markReadTasks separately turns a chat's ids into tasks. M is a short form of a
// message, which msgs() expands into real ones.
struct M {
  std::string id;
  std::string sender;
  bool e2ee = true;
  bool out = false;
};

std::vector<Msg> msgs(const std::vector<M>& list) {
  std::vector<Msg> out;
  // Dates rise by one per entry, so a list reads from oldest to newest and its last entry is the
  // newest.
  int64_t date = 1000;
  for (const auto& x : list) {
    Msg m;
    m.setId(x.id);
    m.setSender(x.sender);
    m.E2EE = x.e2ee;
    m.Out = x.out;
    m.Date = date++;
    out.push_back(std::move(m));
  }
  return out;
}

// n secure messages from one peer, p0 the oldest.
std::vector<M> fromPeer(const std::string& peer, int n, const std::string& prefix = "p") {
  std::vector<M> out;
  for (int i = 0; i < n; ++i) out.push_back({prefix + std::to_string(i), peer});
  return out;
}

TEST(ReceiptBatch, TakesThePeersSecureMessagesAmongTheNewestThirtyNewestFirst) {
  std::vector<M> thirtyFive = fromPeer("200", 35);
  std::vector<std::string> newest30;
  // Of p0 to p34 the window keeps p34 down to p5, which is 30 ids.
  for (int i = 34; i >= 5; --i) newest30.push_back("p" + std::to_string(i));

  // One peer's secure message just outside the window, then 30 the batch leaves out.
  std::vector<M> outsideOnly = {{"old", "200"}};
  // Fifteen rounds of two add 30 newer messages, which makes "old" the 31st from the end. A window
  // one place wider, or one that skipped own and plain messages when counting, would produce a
  // receipt for it.
  for (int i = 0; i < 15; ++i) {
    outsideOnly.push_back({"o" + std::to_string(i), "100001", true, true});
    outsideOnly.push_back({"q" + std::to_string(i), "200", false});
  }

  struct Case {
    const char* name;
    std::vector<M> msgs;
    ReceiptBatch want;
  };
  const std::vector<Case> cases = {
      {"no messages", {}, {}},
      {"only the newest thirty count", thirtyFive, {{"200", newest30}}},
      {"own and plain messages take window places but get no receipt", outsideOnly, {}},
      {"each peer gets only its own ids, newest first",
       {{"a1", "200"},
        {"b1", "300"},
        {"own", "100001", true, true},
        {"plain", "300", false},
        {"a2", "200"},
        {"b2", "300"}},
       {{"200", {"a2", "a1"}}, {"300", {"b2", "b1"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(receiptBatch(msgs(c.msgs)), c.want);
  }
}

TEST(MarkReadTasks, MarkPlainChatsUnderEveryKeyAndSecureChatsOnlyUnderTheirOrdinaryKey) {
  struct Want {
    int64_t id;
    int group;
  };
  struct Case {
    const char* name;
    std::string tid, fbKey;
    bool e2ee;
    std::vector<Want> want;
  };
  // Tasks are compared in order, the chat's own id before its ordinary key. An id that is no
  // number drops only its own task: "abc" goes, 100004 stays.
  const std::vector<Case> cases = {
      {"plain chat", "100002", "", false, {{100002, 1}}},
      {"plain chat with an ordinary key too",
       "100002",
       "100003",
       false,
       {{100002, 1}, {100003, 1}}},
      {"secure chat under the key it replaced", "900001", "100002", true, {{100002, 95}}},
      {"secure chat without one: no task", "900001", "", true, {}},
      {"secure chat whose key is its own id: no task", "900001", "900001", true, {}},
      {"ids that are no numbers are skipped", "abc", "100004", false, {{100004, 1}}},
  };
  constexpr int64_t kWatermark = 1'700'000'123'456;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tasks = markReadTasks(c.tid, c.fbKey, c.e2ee, kWatermark);
    // Stops the test on a wrong count, since the loop below indexes both lists.
    ASSERT_EQ(tasks.size(), c.want.size());
    for (size_t i = 0; i < tasks.size(); ++i) {
      EXPECT_EQ(tasks[i].threadId, c.want[i].id);
      EXPECT_EQ(tasks[i].syncGroup, c.want[i].group);
      EXPECT_EQ(tasks[i].lastReadWatermarkMs, kWatermark);
    }
  }
}

TEST(ReadReceipts, AddressTheChatAndNameTheSenderOnlyInAGroup) {
  const ReceiptBatch batch = {{"200", {"a2", "a1"}}, {"300", {"b1"}}};

  auto direct = readReceipts("900001", false, {{"200", {"a2", "a1"}}});
  ASSERT_EQ(direct.size(), 1u);
  EXPECT_EQ(direct[0].chat.text(), "900001@msgr");
  EXPECT_TRUE(direct[0].sender.empty());
  EXPECT_EQ(direct[0].ids, (std::vector<std::string>{"a2", "a1"}));

  auto group = readReceipts("900009", true, batch);
  ASSERT_EQ(group.size(), 2u);
  for (const auto& r : group) {
    EXPECT_EQ(r.chat.text(), "900009@g.us");
    // Looks the batch up by the receipt's own sender, so the order of the receipts does not
    // matter.
    const std::string peer = r.sender.user;
    EXPECT_EQ(r.sender.text(), peer + "@msgr");
    ASSERT_TRUE(batch.count(peer)) << r.sender.text();
    EXPECT_EQ(r.ids, batch.at(peer));
  }
  // The loop would accept the same peer twice; two different senders prove that both peers got a
  // receipt.
  EXPECT_NE(group[0].sender, group[1].sender);
}

TEST(ParseThreadKey, AcceptsOnlyAWholeDecimal64BitNumber) {
  struct Case {
    const char* text;
    bool ok;
    int64_t key;
  };
  // The largest 64-bit value passes and the next number up is refused instead of wrapping. A minus
  // sign is allowed, but a plus sign or a space at either end is not.
  const std::vector<Case> cases = {
      {"100002", true, 100002},
      {"9223372036854775807", true, INT64_MAX},
      {"-5", true, -5},
      {"", false, 0},
      {"+5", false, 0},
      {" 5", false, 0},
      {"5 ", false, 0},
      {"12a", false, 0},
      {"9223372036854775808", false, 0},
      {"1.5", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    int64_t key = 0;
    EXPECT_EQ(parseThreadKey(c.text, key), c.ok);
    // The key is compared only on success; what a refused text leaves in it is not fixed here.
    if (c.ok) {
      EXPECT_EQ(key, c.key);
    }
  }
}

}  // namespace
}  // namespace mx
