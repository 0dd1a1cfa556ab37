// Sync tables folded into the store: mapping to secure chats, contact, thread, read-mark,
// message, reaction, edit and deletion rows, the quiet flag and the events announced.
#include "store/table.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "store/store_codec.h"
#include "tests/store/store_test_util.h"

namespace mx {
namespace {

using test::ManualScheduler;
using test::StoreDir;
using test::textMsg;

// The tests fill a SyncTable by hand, fold it into a store with applySyncTable, then compare the
// chats, contacts and events that come out. Rows take effect by kind and not by the order in which
// a test pushed them, so a reaction or edit can name a message that the same table brings. The
// fixture's events_ grows over all apply() calls of a test. Its helpers lock the store's mutex
// themselves, so a test that locks st_->mu must let it go, usually by a closing brace, before it
// calls one.
constexpr int64_t kOwn = 1000;
constexpr int64_t kPeer = 2000;

// Takes seconds but fills a millisecond field: the default becomes 1'700'000'100'000, which is 100
// seconds after the activity time that threadRow() gives, so a message made with defaults is newer
// than such a row.
SyncMessage newMsg(int64_t threadKey, std::string id, int64_t sender, std::string text,
                   int64_t sec = 1'700'000'100) {
  SyncMessage m;
  m.row.threadKey = threadKey;
  m.row.messageId = std::move(id);
  m.row.senderId = sender;
  m.row.text = std::move(text);
  m.row.timestampMs = sec * 1000;
  return m;
}

// Sets only the key, type, name and last activity. Tests about the snippet, folder, picture or
// read watermark set those fields on the returned row before they push it.
ThreadRow threadRow(int64_t key, int64_t type, std::string name = "Lan") {
  ThreadRow r;
  r.threadKey = key;
  r.threadType = type;
  r.threadName = std::move(name);
  r.lastActivityMs = 1'700'000'000'000;
  return r;
}

// gtest builds a new fixture for each TEST_F, so each test starts with an empty store and no
// events. A test that loops over cases shares one store between them and has to use new keys or
// reset the chat itself.
class ApplyTable : public ::testing::Test {
 protected:
  ApplyTable() { view_.acc = "acc1"; }

  // Applies t through the shell; the events it emits are appended to events_.
  std::vector<std::string> apply(const SyncTable& t, bool quiet = false) {
    // kOwn goes in as the account's own user id, which is what makes a row sent by kOwn an own
    // message. The returned strings are the ids of chats that still need a name looked up; they
    // are separate from the events, which arrive through the callback.
    return applySyncTable(*st_, &t, kOwn, quiet, view_,
                          [this](nlohmann::json ev) { events_.push_back(std::move(ev)); });
  }
  // Files a chat with the given messages directly in the store.
  void seed(const std::string& tid, std::vector<Msg> msgs, bool group = false) {
    MutexLock l(st_->mu);
    // thread() creates the chat when it is missing, so seeding needs no setup. Group is written on
    // each call: seeding a group again without group=true turns it into a one-to-one chat.
    Thread& t = st_->thread(tid);
    t.Group = group;
    for (auto& m : msgs) st_->addMsg(t, std::move(m));
  }
  // A copy of the chat filed under tid (no resolve), when there is one.
  std::optional<Thread> chat(const std::string& tid) {
    MutexLock l(st_->mu);
    // Looks in the map directly because thread() would create the chat being asked about, and a
    // test could then not see that it is absent.
    auto it = st_->Threads.find(tid);
    if (it == st_->Threads.end()) return std::nullopt;
    return it->second;
  }
  size_t chatCount() {
    MutexLock l(st_->mu);
    return st_->Threads.size();
  }
  // Runs fn with the mutex held, on a chat that is created if missing. fn must not call chat(),
  // chatCount(), seed() or apply(), which lock the same mutex.
  void update(const std::string& tid, const std::function<void(Thread&)>& fn) {
    MutexLock l(st_->mu);
    fn(st_->thread(tid));
  }

  StoreDir dir_;
  ManualScheduler sched_;
  // Declared after dir_ and sched_ because its initializer uses both. Members are built in
  // declaration order and destroyed in reverse, so the fixture lets go of the store before the
  // scheduler and directory go away.
  std::shared_ptr<Store> st_ = OpenStore(dir_.path(), sched_);
  ViewCtx view_;
  std::vector<nlohmann::json> events_;
};

// An ordinary chat mapped to a secure one moves there whole, and later rows that name the
// ordinary key reach the secure chat.
TEST_F(ApplyTable, MappedChatMovesToSecureIdAndOldKeyStillReachesIt) {
  std::vector<Msg> msgs;
  for (int i = 1; i <= 5; ++i) msgs.push_back(textMsg("m" + std::to_string(i), 1000 + i));
  seed("100", std::move(msgs));
  update("100", [](Thread& t) {
    t.Name = "Lan";
    t.Unread = 4;
  });

  SyncTable map;
  // The ordinary key comes first here and the secure id second. threadAuthorities rows hold the
  // same pair the other way round.
  map.hybridThreads.push_back({100, 900, false});
  apply(map);

  // The chat is filed under its new id and not copied: nothing is left under 100, and FBKey keeps
  // the old key on the moved chat.
  EXPECT_FALSE(chat("100"));
  auto secure = chat("900");
  ASSERT_TRUE(secure);
  EXPECT_EQ(secure->Msgs.size(), 5u);
  EXPECT_EQ(secure->FBKey, "100");
  EXPECT_EQ(secure->Name, "Lan");
  EXPECT_TRUE(secure->E2EE);
  EXPECT_FALSE(secure->Group);
  EXPECT_EQ(secure->Unread, 0) << "the ordinary chat's unread count is not copied";
  {
    MutexLock l(st_->mu);
    EXPECT_EQ(st_->Hybrid["100"], "900");
  }

  SyncTable later;
  // All three rows still say 100. Each has to be led through the Hybrid entry to chat 900, or it
  // would miss the moved messages.
  later.readMarks.push_back({100, 1'700'000'000'000});
  later.reactions.push_back({100, "m1", kPeer, "❤"});
  later.messageDeletes.push_back({100, "m2"});
  apply(later);
  secure = chat("900");
  EXPECT_EQ(secure->ReadTS, 1'700'000'000'000);
  EXPECT_EQ(secure->Msgs[0].reacts().at(std::to_string(kPeer)), "❤");
  EXPECT_EQ(secure->Msgs[1].gone(), kGoneRemoved);
  // Only the reaction is announced; the read mark and the deletion change the chat without an
  // event. The event carries the secure id, although its row named the ordinary key.
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0]["chat_id"], "fb:900");
  EXPECT_EQ(chatCount(), 1u);
}

// New messages of one table that name the ordinary key and the secure id alike land in one chat,
// each message once, however the rows alternate between the two.
TEST_F(ApplyTable, NewMessagesUnderBothKeysOfAMappedChatAreKeptOnce) {
  seed("100", {textMsg("m1", 1000)});
  SyncTable map;
  map.hybridThreads.push_back({100, 900, false});
  apply(map);

  SyncTable t;
  // Five rows name three messages: n1 and n2 come once under each key, and m1 is already stored
  // from before the mapping. Only n1 and n2 are new, hence two unread and two events. Checking for
  // duplicates under the row's own key, before it is resolved, would count them twice.
  t.newMessages.push_back(newMsg(900, "n1", kPeer, "a"));
  t.newMessages.push_back(newMsg(100, "n2", kPeer, "b"));
  t.newMessages.push_back(newMsg(100, "n1", kPeer, "a"));
  t.newMessages.push_back(newMsg(900, "n2", kPeer, "b"));
  t.newMessages.push_back(newMsg(900, "m1", kPeer, "again"));
  apply(t);
  auto secure = chat("900");
  ASSERT_TRUE(secure);
  std::vector<std::string> ids;
  for (const auto& m : secure->Msgs) ids.push_back(std::string(m.id()));
  EXPECT_EQ(ids, (std::vector<std::string>{"m1", "n1", "n2"}));
  EXPECT_EQ(secure->Unread, 2);
  EXPECT_EQ(events_.size(), 2u);
}

TEST_F(ApplyTable, AuthorityMappingKeepsSecureNameAndSetsNoE2EE) {
  seed("100", {textMsg("a", 1000)});
  update("100", [](Thread& t) { t.Name = "Old"; });
  update("900", [](Thread& t) { t.Name = "Secure"; });
  SyncTable t;
  // The secure id is the first field. Chat 900 already has a name, so "Old" does not replace it,
  // while the message of chat 100 still moves over. In the hybridThreads test above the secure
  // chat had no name and took the ordinary one's.
  t.threadAuthorities.push_back({900, 100});
  t.threadAuthorities.push_back({901, 101});  // no ordinary chat: only the link is made
  t.threadAuthorities.push_back({0, 102});
  t.threadAuthorities.push_back({103, 103});
  apply(t);

  auto secure = chat("900");
  EXPECT_EQ(secure->Name, "Secure");
  EXPECT_EQ(secure->Msgs.size(), 1u);
  // Unlike a hybridThreads row, an authority row links and merges the two chats without marking
  // the result as E2EE.
  EXPECT_FALSE(secure->E2EE);
  EXPECT_EQ(chat("901")->FBKey, "101");
  EXPECT_EQ(chatCount(), 2u) << "zero or equal ids map nothing";
}

// When stored is false no chat may appear at all, and the other two flags are not looked at.
struct TypeCase {
  int64_t type;
  bool stored, group, e2ee;
};

TEST_F(ApplyTable, ThreadTypesDecideKindAndSecureFlag) {
  const TypeCase cases[] = {{6, false, false, false},  {1, true, false, false},
                            {2, true, true, false},    {7, true, false, false},
                            {15, true, false, true},   {16, true, true, true},
                            {201, true, false, false}, {0, true, true, false}};
  // Each case gets a key of its own, 11 to 18, so a flag set by one type can't carry over to the
  // next.
  int64_t key = 10;
  for (const TypeCase& c : cases) {
    SyncTable t;
    t.threadUpserts.push_back(threadRow(++key, c.type));
    apply(t);
    auto got = chat(std::to_string(key));
    ASSERT_EQ(got.has_value(), c.stored) << "type " << c.type;
    if (!got) continue;
    EXPECT_EQ(got->Group, c.group) << "type " << c.type;
    EXPECT_EQ(got->E2EE, c.e2ee) << "type " << c.type;
  }
}

TEST_F(ApplyTable, PlaceholderThreadNamesNeverOverwrite) {
  const char* placeholders[] = {"", "Facebook User", "  facebook user  ", "FACEBOOK USER"};
  // The first table gives the chat a real name; without it the loop could not tell a kept name
  // from one that was never set.
  apply([] {
    SyncTable t;
    t.threadReplaces.push_back(threadRow(7, 1, "Lan"));
    return t;
  }());
  // A name counts as a placeholder when it is empty or when it matches after trimming and without
  // regard to case, as "  facebook user  " does.
  for (const char* name : placeholders) {
    SyncTable t;
    t.threadUpserts.push_back(threadRow(7, 1, name));
    apply(t);
    EXPECT_EQ(chat("7")->Name, "Lan") << "'" << name << "'";
  }
}

struct UnreadCase {
  int unreadBefore;
  int64_t lastMs, readMs;
  int want;
};

// Activity later than the watermark gives the larger of the old count and one: 0 becomes 1 and 3
// stays 3. A watermark at or past the last activity gives 0, and equal times count as read.
TEST_F(ApplyTable, ThreadRowUnreadFollowsWatermark) {
  const UnreadCase cases[] = {
      {0, 5000, 4000, 1},  // activity after the watermark: at least one
      {3, 5000, 4000, 3},  // a count above zero is kept
      {3, 5000, 5000, 0},  // read up to the last activity
      {2, 4000, 5000, 0},
  };
  for (const UnreadCase& c : cases) {
    update("7", [&](Thread& t) {
      // Blanks the chat so that no date or read mark from the case before takes part. That wipes
      // TID too, so it is set again to match the key the chat is filed under.
      t = Thread{};
      t.TID = "7";
      t.Unread = c.unreadBefore;
    });
    ThreadRow r = threadRow(7, 1);
    r.lastActivityMs = c.lastMs;
    r.readWatermarkMs = c.readMs;
    SyncTable t;
    t.threadUpserts.push_back(r);
    apply(t);
    EXPECT_EQ(chat("7")->Unread, c.want) << c.unreadBefore << " " << c.lastMs << " " << c.readMs;
  }
}

TEST_F(ApplyTable, ThreadRowDatePreviewPendingAndPicture) {
  ThreadRow r = threadRow(7, 1);
  r.snippet = "hi";
  r.folderName = "pending";
  r.pictureUrl = "https://p/1";
  SyncTable t;
  t.threadUpserts.push_back(r);
  // Ten seconds older than the row before it, in the same table. The date and preview follow the
  // newest activity, so they stay, but Pending follows the row applied last, whatever its age. An
  // empty picture address leaves the stored one alone.
  r.lastActivityMs -= 10'000;  // older row: no new date or preview
  r.snippet = "older";
  r.folderName = "inbox";
  r.pictureUrl = "";
  t.threadUpserts.push_back(r);
  apply(t);
  auto got = chat("7");
  // The row's milliseconds are stored as seconds.
  EXPECT_EQ(got->Date, 1'700'000'000);
  EXPECT_EQ(got->Last, "hi");
  EXPECT_FALSE(got->Pending);
  EXPECT_EQ(got->Avatar, "https://p/1");
}

TEST_F(ApplyTable, LiveIncomingMessageCountsAndAnnouncesOnce) {
  SyncTable t;
  t.newMessages.push_back(newMsg(7, "m1", kPeer, "xin chào"));
  auto names = apply(t);
  auto got = chat("7");
  EXPECT_EQ(got->Unread, 1);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0]["type"], "message");
  EXPECT_EQ(events_[0]["acc"], "acc1");
  EXPECT_EQ(names, std::vector<std::string>{"7"}) << "a one-to-one chat without a name";

  // The message id is already stored, so the second run counts nothing, announces nothing and asks
  // for no name, even though chat 7 still has none.
  names = apply(t);  // delivered again
  EXPECT_EQ(chat("7")->Unread, 1);
  EXPECT_EQ(events_.size(), 1u);
  EXPECT_TRUE(names.empty());
}

TEST_F(ApplyTable, QuietTableStoresWithoutCountingOrAnnouncing) {
  SyncTable t;
  t.newMessages.push_back(newMsg(7, "m1", kPeer, "a"));
  // Reacts to the message from the same table, which works because new messages are stored before
  // reactions are applied.
  t.reactions.push_back({7, "m1", kPeer, "👍"});
  auto names = apply(t, /*quiet=*/true);
  auto got = chat("7");
  ASSERT_EQ(got->Msgs.size(), 1u);
  EXPECT_EQ(got->Unread, 0);
  // A quiet run asks for no names either, although the chat it created has none.
  EXPECT_TRUE(names.empty());
  ASSERT_EQ(events_.size(), 1u) << "reaction changes are announced even when quiet";
  EXPECT_EQ(events_[0]["type"], "msg_react");
}

TEST_F(ApplyTable, NamedOrGroupChatsNeedNoName) {
  update("7", [](Thread& t) { t.Name = "Lan"; });
  update("8", [](Thread& t) { t.Group = true; });
  SyncTable t;
  t.newMessages.push_back(newMsg(7, "a", kPeer, "x"));
  t.newMessages.push_back(newMsg(8, "b", kPeer, "x"));
  // Chat 9 has no name and is not a group, but an own message does not ask for one; only an
  // incoming message does.
  t.newMessages.push_back(newMsg(9, "c", kOwn, "x"));
  EXPECT_TRUE(apply(t).empty());
}

TEST_F(ApplyTable, LiveOwnMessageClearsUnreadAndSetsWatermark) {
  update("7", [](Thread& t) {
    t.Unread = 5;
    // Later than the message sent below, at 1'700'000'100'000. Sending sets the watermark to the
    // time of the message instead of keeping the larger value, so here it moves backwards.
    t.ReadTS = 1'800'000'000'000;
  });
  SyncTable t;
  t.newMessages.push_back(newMsg(7, "m1", kOwn, "ok", 1'700'000'100));
  apply(t);
  auto got = chat("7");
  EXPECT_EQ(got->Unread, 0);
  EXPECT_EQ(got->ReadTS, 1'700'000'100'000) << "even when earlier than the stored watermark";
  // An own message is still announced; it is only left out of the unread count.
  EXPECT_EQ(events_.size(), 1u);
}

TEST_F(ApplyTable, HistoryPagesAreStoredSilently) {
  SyncTable t;
  HistoryPage page;
  page.threadKey = 7;
  page.messages.push_back(newMsg(7, "h1", kPeer, "old"));
  // A row without an id is dropped from the page and the rest of the page is kept.
  page.messages.push_back(newMsg(7, "", kPeer, "no id"));
  t.historyPages.push_back(page);
  EXPECT_TRUE(apply(t).empty());
  EXPECT_EQ(chat("7")->Msgs.size(), 1u);
  EXPECT_EQ(chat("7")->Unread, 0);
  EXPECT_TRUE(events_.empty());
}

struct DeleteCase {
  const char* name;
  Msg msg;
  bool kept;
};

// A deleted message stays, marked kGoneRemoved, while it has text, a photo or a video to show. One
// with none of these is taken out of the list, and so is one whose id is tmp123, even though it
// has text.
TEST_F(ApplyTable, DeletionKeepsContentAndDropsTheRest) {
  // The empty text must be passed, since textMsg() would otherwise put in "hello" and the message
  // would have content to keep.
  Msg empty = textMsg("e", 1000, "");
  Msg photo = textMsg("p", 1000, "");
  photo.setPhoto("https://img");
  Msg video = textMsg("v", 1000, "");
  video.setVideo("https://vid");
  const DeleteCase cases[] = {
      {"text", textMsg("t", 1000), true},
      {"photo only", photo, true},
      {"video only", video, true},
      {"nothing", empty, false},
      {"unconfirmed send", textMsg("tmp123", 1000), false},
  };
  for (const DeleteCase& c : cases) {
    // The second message is one second later, so the deleted one is at index 0 if it is kept, and
    // "other" moves there if it is not.
    seed("7", {c.msg, textMsg("other", 1001)});
    SyncTable t;
    t.messageDeletes.push_back({7, std::string(c.msg.id())});
    apply(t);
    auto got = chat("7");
    if (c.kept) {
      ASSERT_EQ(got->Msgs.size(), 2u) << c.name;
      EXPECT_EQ(got->Msgs[0].gone(), kGoneRemoved) << c.name;
    } else {
      ASSERT_EQ(got->Msgs.size(), 1u) << c.name;
      EXPECT_EQ(got->Msgs[0].id(), "other") << c.name;
    }
    // All cases use chat 7. Messages left over from one case would upset the sizes and positions
    // that the next one expects.
    update("7", [](Thread& th) { th.Msgs.clear(); });
  }
}

TEST_F(ApplyTable, ReactionsAnnounceSummaryAfterEachChange) {
  seed("7", {textMsg("m1", 1000)});
  SyncTable t;
  t.reactions.push_back({7, "m1", 2001, "❤"});
  t.reactions.push_back({7, "m1", 2002, "❤"});
  t.reactions.push_back({7, "nope", 2001, "❤"});  // unknown message: nothing
  t.reactions.push_back({8, "m1", 2001, "❤"});    // unknown chat: nothing
  t.reactionRemovals.push_back({7, "m1", 2001, ""});
  t.reactionRemovals.push_back({7, "m1", 2002, "❤"});  // a removal ignores any text
  apply(t);

  // Two additions and two removals make four events; the unknown message and chat make none. The
  // count of ❤ runs 1, 2, 1 and then an empty array. Each event holds the summary at that point
  // and not the final one, so events can't be built once at the end.
  ASSERT_EQ(events_.size(), 4u);
  const auto& first = events_[0];
  EXPECT_EQ(first["type"], "msg_react");
  EXPECT_EQ(first["app"], "messenger");
  EXPECT_EQ(first["acc"], "acc1");
  EXPECT_EQ(first["chat_id"], "fb:7");
  EXPECT_EQ(first["id"], "m1");
  EXPECT_EQ(first["reacts"], nlohmann::json::parse(R"([{"e":"❤","n":1}])"));
  EXPECT_EQ(events_[1]["reacts"], nlohmann::json::parse(R"([{"e":"❤","n":2}])"));
  EXPECT_EQ(events_[3]["reacts"], nlohmann::json::array()) << "the last reaction removed";
  EXPECT_FALSE(chat("7")->Msgs[0].hasReacts());
}

TEST_F(ApplyTable, NewMessageEventsComeBeforeReactionEventsAndAfterTheLock) {
  seed("7", {textMsg("old", 1000)});
  SyncTable t;
  // Pushed first on purpose: the order of the events must come from the kind of row, and the two
  // messages keep their own order.
  t.reactions.push_back({7, "old", kPeer, "😂"});
  t.newMessages.push_back(newMsg(7, "n1", kPeer, "a"));
  t.newMessages.push_back(newMsg(7, "n2", kPeer, "b"));
  std::vector<std::string> order;
  // Goes around apply() because the callback itself has to take the store's lock. Events must
  // therefore be gathered under the lock and handed out after it is released.
  applySyncTable(*st_, &t, kOwn, false, view_, [&](nlohmann::json ev) {
    MutexLock l(st_->mu);  // would deadlock if still held by the table's application
    order.push_back(ev["type"].get<std::string>() + ":" + ev["id"].get<std::string>());
  });
  EXPECT_EQ(order, (std::vector<std::string>{"message:n1", "message:n2", "msg_react:old"}));
}

TEST_F(ApplyTable, ContactsFillPlaceholderNamesOfOneToOneChats) {
  SyncTable t;
  t.contactChecks.push_back({kPeer, "Minh", "https://pic/1"});
  // The later row with no picture must not wipe the address that the check row stored.
  t.contactReplaces.push_back({kPeer, "Minh", ""});  // no picture: the old one stays
  t.contactReplaces.push_back({0, "Zero", ""});
  t.contactReplaces.push_back({3000, "Facebook User", ""});
  t.contactReplaces.push_back({4000, "Hoa", "https://pic/2"});
  // For a one-to-one chat the thread key is the other user's id, and that is how a contact's name
  // finds the chat.
  t.threadUpserts.push_back(threadRow(kPeer, 1, ""));
  t.newMessages.push_back(newMsg(kPeer, "m1", kPeer, "hi"));
  t.newMessages.push_back(newMsg(4000, "m2", 4000, "hello"));  // a chat no thread row named
  EXPECT_TRUE(apply(t).empty()) << "the contacts named the chats before the names were listed";
  {
    MutexLock l(st_->mu);
    // Only kPeer and 4000 are stored: the zero id and the placeholder name leave no contact
    // behind.
    ASSERT_EQ(st_->Contacts.size(), 2u);
    EXPECT_EQ(st_->Contacts.at(std::to_string(kPeer)).Avatar, "https://pic/1");
  }
  auto got = chat(std::to_string(kPeer));
  EXPECT_EQ(got->Name, "Minh");
  EXPECT_EQ(got->Msgs[0].senderName(), "Minh");
  auto created = chat("4000");
  EXPECT_EQ(created->Name, "Hoa");
  EXPECT_EQ(created->Avatar, "https://pic/2");
}

TEST_F(ApplyTable, ParticipantsEditsAndThreadDeletion) {
  seed("7", {textMsg("m1", 1000)}, /*group=*/true);
  seed("8", {textMsg("m2", 1000)});
  {
    MutexLock l(st_->mu);
    // Makes 80 the ordinary key of chat 8, so the deletion below, which says 80, has to be
    // resolved before it finds the chat.
    st_->Hybrid["80"] = "8";
  }
  SyncTable t;
  // The repeated row adds nobody, since Members is a set, and the row for chat 0 is skipped.
  t.participants.push_back({7, kPeer});
  t.participants.push_back({7, kPeer});
  t.participants.push_back({0, kPeer});
  // An edit row carries no thread key; the message is found by its id alone.
  t.edits.push_back({"m1", "sửa rồi"});
  t.threadDeletes.push_back({80});
  apply(t);
  auto group = chat("7");
  EXPECT_EQ(group->Members, std::set<std::string>{std::to_string(kPeer)});
  EXPECT_EQ(group->Msgs[0].text(), "sửa rồi");
  EXPECT_FALSE(chat("8"));
  MutexLock l(st_->mu);
  EXPECT_EQ(st_->Hybrid.count("80"), 1u) << "the mapping outlives the chat";
}

// Rows with zero ids, rows naming unknown chats or messages and content nothing can be made of
// are skipped; the rest of the table is still applied.
TEST_F(ApplyTable, MalformedRowsAreSkippedAndTheRestApplied) {
  SyncTable t;
  t.hybridThreads.push_back({0, 0, true});
  t.threadReplaces.push_back(threadRow(0, 1));
  t.readMarks.push_back({0, 5});
  t.readMarksV2.push_back({555, 5});  // unknown chat: not created
  t.threadDeletes.push_back({0});
  t.newMessages.push_back(newMsg(0, "z", kPeer, "zero thread"));
  t.newMessages.push_back(newMsg(7, "", kPeer, "no id"));
  t.newMessages.push_back(newMsg(7, "svc", kPeer, ""));  // empty notice
  // Has no text but does have an attachment, which is enough to store it. It is the only row here
  // that creates chat 7, and its text is made from the file name.
  SyncMessage odd = newMsg(7, "odd", kPeer, "");
  odd.blobs.push_back({"odd", 99, "", "https://f", "a.bin"});
  t.newMessages.push_back(odd);
  // The message "odd" exists by the time reactions are applied, so these two rows are dropped for
  // their zero ids and not for want of a message.
  t.reactions.push_back({0, "odd", kPeer, "👍"});
  t.reactions.push_back({7, "odd", 0, "👍"});
  t.reactionRemovals.push_back({7, "", kPeer, ""});
  t.edits.push_back({"", "x"});
  t.edits.push_back({"missing", "x"});
  t.messageDeletes.push_back({7, "missing"});
  t.messageDeletes.push_back({999, "odd"});
  t.replaceOptimistic.push_back({"123", "mid.9"});
  apply(t);

  EXPECT_EQ(chatCount(), 1u);
  auto got = chat("7");
  ASSERT_EQ(got->Msgs.size(), 1u);
  EXPECT_EQ(got->Msgs[0].kind(), kKindFile) << "an unknown attachment type is a file";
  EXPECT_EQ(got->Msgs[0].text(), "📎 a.bin");
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0]["id"], "odd");

  // A null table is accepted and gives an empty list.
  EXPECT_TRUE(applySyncTable(*st_, nullptr, kOwn, false, view_, nullptr).empty());
}

// Ids that are not positive name nobody and no chat: a row carrying one in any of its id fields
// changes nothing and announces nothing, for every kind of row.
TEST_F(ApplyTable, RowsWithIdsThatAreNotPositiveChangeNothing) {
  // Each case starts from the same store: group chat 7 with one message and one member.
  auto reset = [this] {
    {
      // The lock is held for this block only, as seed() and update() below take it again.
      MutexLock l(st_->mu);
      st_->Threads.clear();
      st_->Contacts.clear();
      st_->Hybrid.clear();
    }
    Msg m1 = textMsg("m1", 1000);
    m1.setSender(std::to_string(kPeer));
    seed("7", {m1}, /*group=*/true);
    update("7", [](Thread& t) { t.Members.insert(std::to_string(kPeer)); });
    events_.clear();
  };
  // Encodes chats, contacts and mappings into one string, so a single comparison notices a change
  // in whatever the encoding holds, without a check for each field.
  auto snapshot = [this] {
    MutexLock l(st_->mu);
    std::string out;
    encodeStore(st_->Threads, st_->Contacts, st_->Hybrid, out);
    return out;
  };
  // The baseline comes from the same reset that each case runs, so equal strings mean that the
  // table changed nothing.
  reset();
  const std::string before = snapshot();

  struct Case {
    // add puts the bad id into one row and gives the other fields usable values. If that id were
    // let through, the row would have something to change or create.
    const char* name;
    std::function<void(SyncTable&, int64_t bad)> add;
  };
  const Case cases[] = {
      {"thread upsert",
       [](SyncTable& t, int64_t bad) { t.threadUpserts.push_back(threadRow(bad, 1)); }},
      {"thread replace",
       [](SyncTable& t, int64_t bad) { t.threadReplaces.push_back(threadRow(bad, 2)); }},
      {"contact",
       [](SyncTable& t, int64_t bad) {
         t.contactReplaces.push_back({bad, "Hoa", "https://h"});
       }},
      {"contact check",
       [](SyncTable& t, int64_t bad) {
         t.contactChecks.push_back({bad, "Hoa", ""});
       }},
      {"participant's chat",
       [](SyncTable& t, int64_t bad) {
         t.participants.push_back({bad, kPeer});
       }},
      {"participant",
       [](SyncTable& t, int64_t bad) {
         t.participants.push_back({7, bad});
       }},
      {"new message",
       [](SyncTable& t, int64_t bad) { t.newMessages.push_back(newMsg(bad, "n1", kPeer, "x")); }},
      {"history page",
       [](SyncTable& t, int64_t bad) {
         t.historyPages.push_back({bad, {bad, 0, 0, false}, {newMsg(bad, "h1", kPeer, "x")}});
       }},
      {"secure id of a mapping",
       [](SyncTable& t, int64_t bad) {
         t.hybridThreads.push_back({7, bad, true});
       }},
      {"authority's secure id",
       [](SyncTable& t, int64_t bad) {
         t.threadAuthorities.push_back({bad, 7});
       }},
      {"authority's thread key",
       [](SyncTable& t, int64_t bad) {
         t.threadAuthorities.push_back({9000, bad});
       }},
      {"reaction's actor",
       [](SyncTable& t, int64_t bad) {
         t.reactions.push_back({7, "m1", bad, "👍"});
       }},
      {"reaction removal's actor",
       [](SyncTable& t, int64_t bad) {
         t.reactionRemovals.push_back({7, "m1", bad, ""});
       }},
  };
  // Zero, a small negative, one that does not fit in 32 bits, and the lowest 64-bit value, whose
  // negation can't be represented.
  for (int64_t bad :
       {int64_t{0}, int64_t{-1}, int64_t{-7000000001}, std::numeric_limits<int64_t>::min()}) {
    for (const auto& c : cases) {
      reset();
      SyncTable t;
      c.add(t, bad);
      EXPECT_TRUE(apply(t).empty()) << c.name << " " << bad;
      EXPECT_EQ(snapshot(), before) << c.name << " " << bad;
      EXPECT_TRUE(events_.empty()) << c.name << " " << bad;
    }
  }
}

// The platform may send texts of any size; what is stored and announced is cut at
// kMaxTextBytes where a character ends.
TEST_F(ApplyTable, LongTextsEditsAndPreviewsAreCut) {
  // 8 MiB, which must be more than kMaxTextBytes for the cut to show.
  const std::string huge(8u << 20, 'x');
  const std::string cap(kMaxTextBytes, 'x');
  // The bound falls inside the two bytes of Đ.
  const std::string across = std::string(kMaxTextBytes - 1, 'a') + "Đ";
  SyncTable t;
  ThreadRow r = threadRow(8, 1);
  r.snippet = huge;
  t.threadUpserts.push_back(r);
  t.newMessages.push_back(newMsg(7, "m1", kPeer, huge));
  t.newMessages.push_back(newMsg(7, "m2", kPeer, "ngắn"));
  t.edits.push_back({"m2", across});
  apply(t);
  // Compared inside EXPECT_TRUE, so a failure does not print both long strings.
  EXPECT_TRUE(chat("8")->Last == cap);
  auto got = chat("7");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->Msgs.size(), 2u);
  EXPECT_TRUE(got->Msgs[0].text() == cap);
  EXPECT_EQ(got->Msgs[1].text().size(), kMaxTextBytes - 1);
  EXPECT_TRUE(got->Msgs[1].text() == across.substr(0, kMaxTextBytes - 1));
  // One event for each new message; the edit adds none. The announced text is cut like the stored
  // one.
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[0]["text"].get<std::string>().size(), kMaxTextBytes);
}

}  // namespace
}  // namespace mx
