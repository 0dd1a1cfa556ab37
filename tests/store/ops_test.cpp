// Store operations on the in-memory records.
#include <gtest/gtest.h>

#include <algorithm>

#include "store/live_msg.h"
#include "tests/store/store_test_util.h"

namespace mx {
namespace {

using test::ManualScheduler;
using TempDir = test::StoreDir;
using test::textMsg;

// Runs the store's operations directly on its in-memory chats and checks the resulting lists,
// dates and counters. Tests touch those records while holding st->mu, and the ones that call Flush
// let the lock go first. Many fill Msgs or Date by hand to reach a state quickly, which schedules
// nothing by itself. sched.pending() therefore shows whether an operation asked for a save, and
// several changes still share one pending save. Tests of what reaches the disk open a second store
// on the same directory and inspect what it loaded.
class StoreOps : public ::testing::Test {
 protected:
  // Lists the ids in stored order, so one comparison checks order, count and duplicates together.
  std::vector<std::string> ids(const Thread& t) {
    std::vector<std::string> out;
    for (const auto& m : t.Msgs) out.push_back(std::string(m.id()));
    return out;
  }

  // Members are built in this order: st takes the directory and the scheduler in its initializer,
  // so both must come before it. They are also destroyed after the fixture's own reference to the
  // store.
  ManualScheduler sched;
  TempDir dir;
  std::shared_ptr<Store> st = OpenStore(dir.path(), sched);
};

TEST_F(StoreOps, ThreadResolvesAndCreatesWithoutMarkingDirty) {
  MutexLock l(st->mu);
  st->Hybrid["111"] = "secure-1";
  EXPECT_EQ(st->resolve("111"), "secure-1");
  EXPECT_EQ(st->resolve("222"), "222");
  Thread& t = st->thread("111");
  EXPECT_EQ(t.TID, "secure-1");
  // Comparing addresses proves that the old id and the resolved id reach one chat object, not two
  // equal ones.
  EXPECT_EQ(&st->thread("secure-1"), &t);
  EXPECT_EQ(st->Threads.count("111"), 0u);
  // Looking up or creating a chat is not a change worth saving by itself; the operation that fills
  // it has to mark the store dirty.
  EXPECT_EQ(sched.pending(), 0u);
}

TEST_F(StoreOps, AddMsgKeepsDateOrderAndMovesLastForward) {
  MutexLock l(st->mu);
  Thread& t = st->thread("1");
  EXPECT_TRUE(st->addMsg(t, textMsg("a", 10, "first")));
  EXPECT_TRUE(st->addMsg(t, textMsg("c", 30, "third")));
  EXPECT_EQ(t.Last, "third");
  EXPECT_EQ(t.Date, 30);
  // Older than the chat: inserted in place, Last untouched.
  EXPECT_TRUE(st->addMsg(t, textMsg("b", 20, "second")));
  EXPECT_EQ(t.Last, "third");
  EXPECT_EQ(t.Date, 30);
  // Equal dates keep the order of arrival; an equal date still updates Last.
  EXPECT_TRUE(st->addMsg(t, textMsg("c2", 30, "third again")));
  EXPECT_TRUE(st->addMsg(t, textMsg("b2", 20, "second again")));
  // Two steps meet here: c2, dated 30 like the chat, replaced Last, while b2, dated 20, was older
  // than the chat and did not.
  EXPECT_EQ(t.Last, "third again");
  EXPECT_TRUE(st->addMsg(t, textMsg("z", 5, "oldest")));
  EXPECT_EQ(ids(t), (std::vector<std::string>{"z", "a", "b", "b2", "c", "c2"}));
  // Six messages were added but one save is pending, because changes made before the timer fires
  // share it.
  EXPECT_EQ(sched.pending(), 1u);
}

// The dates rise from 10 to 11, so each message is the newest when it is added. Both have an empty
// text, which makes Last come from the kind in the first case and from the Unsent flag in the
// second.
TEST_F(StoreOps, AddMsgSetsLastToThePreviewOfTheNewest) {
  MutexLock l(st->mu);
  Thread& t = st->thread("1");
  Msg photo = textMsg("p", 10, "");
  photo.setKind(kKindPhoto);
  st->addMsg(t, photo);
  EXPECT_EQ(t.Last, kPreviewPhoto);
  Msg unsent = textMsg("u", 11, "");
  unsent.Unsent = true;
  st->addMsg(t, unsent);
  EXPECT_EQ(t.Last, kUnsentText);
}

TEST_F(StoreOps, AddMsgReplacesADuplicateInPlace) {
  MutexLock l(st->mu);
  Thread& t = st->thread("1");
  st->addMsg(t, textMsg("a", 10));
  st->addMsg(t, textMsg("b", 20, "latest"));
  // Date 99 would put "a" after "b", which is dated 20, if it were accepted. The message keeps its
  // slot, so it has to keep date 10 as well.
  Msg edited = textMsg("a", 99, "edited");
  // False means that the id was already in the chat: the content was updated and the list did not
  // grow.
  EXPECT_FALSE(st->addMsg(t, edited));
  EXPECT_EQ(ids(t), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(t.Msgs[0].text(), "edited");
  EXPECT_EQ(t.Msgs[0].Date, 10);  // position kept, and the dates ascending with it
  EXPECT_EQ(t.Last, "latest");
  EXPECT_EQ(t.Date, 20);
}

// A duplicate takes its new date only where that keeps the dates ascending around its place.
TEST_F(StoreOps, ADuplicateTakesANewDateOnlyWhereItFits) {
  struct Case {
    const char* name;
    int64_t date;
    int64_t kept;
  } cases[] = {
      {"later, still before the next", 25, 25},
      {"equal to the next", 30, 30},
      {"past the next", 31, 20},
      {"earlier, still after the previous", 15, 15},
      {"before the previous", 9, 20},
  };
  for (const auto& c : cases) {
    MutexLock l(st->mu);
    // The case name serves as the chat id, so each case starts from a new chat and the single
    // scheduler and store can be shared.
    Thread& t = st->thread(c.name);
    for (auto [id, date] : {std::pair{"a", 10}, {"b", 20}, {"c", 30}})
      st->addMsg(t, textMsg(id, date));
    EXPECT_FALSE(st->addMsg(t, textMsg("b", c.date, "again"))) << c.name;
    EXPECT_EQ(ids(t), (std::vector<std::string>{"a", "b", "c"})) << c.name;
    // The neighbours are dated 10 and 30. Dates 25, 30 and 15 fit between them and are taken; 31
    // would pass "c" and 9 would precede "a", so those two leave 20 in place. The text is replaced
    // in all five cases.
    EXPECT_EQ(t.Msgs[1].Date, c.kept) << c.name;
    EXPECT_EQ(t.Msgs[1].text(), "again") << c.name;
  }
}

// A live message counts and is announced only when it is new to its chat: an own one reads the
// chat up to it, another's adds one unread; one already there is updated and announces nothing.
TEST_F(StoreOps, ALiveMessageIsCountedAndAnnouncedOnlyWhenNew) {
  struct Case {
    const char* name;
    bool out;
    bool stored;  // the chat holds a message with its id already
    int wantUnread;
    // Read marks are in milliseconds and message dates in seconds: an own message dated 20 moves
    // the mark to 20 * 1000 = 20'000.
    int64_t wantReadTS;
    bool announced;
  };
  const Case cases[] = {
      {"another's message", false, false, 3, 5'000, true},
      {"an own message", true, false, 0, 20'000, true},
      {"another's message again", false, true, 2, 5'000, false},
      {"an own message again", true, true, 2, 5'000, false},
  };
  ViewCtx v;
  v.acc = "n1";
  for (const auto& c : cases) {
    // Each case has its own scheduler, so pending saves of one case can't be counted in another.
    // It is declared before the store that uses it and so is destroyed after the local store
    // pointer.
    ManualScheduler saves;
    // &c - cases is the index of the case, which gives the directories s0 to s3 and keeps the
    // stores apart.
    auto store = OpenStore(dir.path() / ("s" + std::to_string(&c - cases)), saves);
    MutexLock l(store->mu);
    Thread& t = store->thread("42");
    // Starting from 2 unread makes the three outcomes distinct: 3 after another's new message, 0
    // after an own new one, and still 2 when the message was already there.
    t.Unread = 2;
    t.ReadTS = 5'000;
    if (c.stored) {
      ASSERT_TRUE(store->addMsg(t, textMsg("m1", 20, "cũ")));
    }
    Msg m = textMsg("m1", 20, "mới");
    m.Out = c.out;
    auto event = addLiveMsg(*store, t, std::move(m), v);
    EXPECT_EQ(t.Unread, c.wantUnread) << c.name;
    EXPECT_EQ(t.ReadTS, c.wantReadTS) << c.name;
    ASSERT_EQ(t.Msgs.size(), 1u) << c.name;
    EXPECT_EQ(t.Msgs[0].text(), "mới") << c.name;
    // A null event is how addLiveMsg says there is nothing to announce.
    EXPECT_EQ(!event.is_null(), c.announced) << c.name;
    if (c.announced) {
      EXPECT_EQ(event["type"], "message") << c.name;
      EXPECT_EQ(event["id"], "m1") << c.name;
    }
    EXPECT_GT(saves.pending(), 0u) << c.name << ": the change is saved";
  }
}

TEST_F(StoreOps, UnsentCopyKeepsContentOnlyWhenThereIsSome) {
  struct Case {
    const char* name;
    // Fills the message that is in the chat before the unsent copy arrives.
    std::function<void(Msg&)> stored;
    bool keeps;  // true: stored content kept with Gone "unsent"; false: replaced by the copy
  } cases[] = {
      {"text", [](Msg& m) { m.setText("hi"); }, true},
      {"media", [](Msg& m) { m.setMedia(std::make_unique<WAMedia>().get()); }, true},
      {"photo", [](Msg& m) { m.setPhoto("http://p"); }, true},
      {"video", [](Msg& m) { m.setVideo("http://v"); }, true},
      {"audio only", [](Msg& m) { m.setAudio("http://a"); }, false},
      {"nothing", [](Msg&) {}, false},
      {"already unsent",
       [](Msg& m) {
         m.setText("hi");
         m.Unsent = true;
       },
       false},
  };
  MutexLock l(st->mu);
  for (const auto& c : cases) {
    Thread& t = st->thread(c.name);
    Msg stored = textMsg("m", 10, "");
    // The kind shows which message survived: the copy has none. It is set in every case, including
    // "nothing", so a kind alone does not count as content worth keeping.
    stored.setKind(kKindFile);
    c.stored(stored);
    st->addMsg(t, stored);
    Msg copy = textMsg("m", 10, "");
    copy.Unsent = true;
    EXPECT_FALSE(st->addMsg(t, copy)) << c.name;
    ASSERT_EQ(t.Msgs.size(), 1u) << c.name;
    const Msg& m = t.Msgs[0];
    if (c.keeps) {
      // The content stays readable: the removal is recorded in Gone while Unsent remains false.
      EXPECT_EQ(m.gone(), kGoneUnsent) << c.name;
      EXPECT_FALSE(m.Unsent) << c.name;
      EXPECT_EQ(m.kind(), kKindFile) << c.name;
    } else {
      // The copy replaced the stored message whole, so its empty Gone and kind and its Unsent flag
      // are what remain. That also covers a message that had only audio.
      EXPECT_EQ(m.gone(), "") << c.name;
      EXPECT_TRUE(m.Unsent) << c.name;
      EXPECT_EQ(m.kind(), "") << c.name;
    }
  }
}

TEST_F(StoreOps, DuplicateSearchLooksOnlyAtTheNewest400) {
  MutexLock l(st->mu);
  Thread& t = st->thread("1");
  // Filling Msgs directly skips the duplicate search and gives exact positions: m0 is at index 0,
  // and the newest 400 are indexes 1 to 400.
  for (int i = 0; i < 401; ++i) t.Msgs.push_back(textMsg("m" + std::to_string(i), i));
  EXPECT_FALSE(st->addMsg(t, textMsg("m1", 1, "seen")));    // 400th newest
  EXPECT_TRUE(st->addMsg(t, textMsg("m0", 500, "again")));  // 401st newest: not looked at
  // The copy of m1 was merged into its slot and added nothing; m0 was taken as new, so the chat
  // now holds that id twice, 401 + 1 messages. An id is thus unique only within the searched
  // window.
  EXPECT_EQ(t.Msgs.size(), 402u);
  EXPECT_EQ(t.Msgs[1].text(), "seen");
}

// Adding through a RecentIds index (as a table does) must decide exactly as the plain search:
// around the edge of the 400-message window, for inserts before the indexed part, for ids that
// share their length and last bytes, and after the list was changed without the index.
TEST_F(StoreOps, IndexedAddDecidesAsThePlainSearch) {
  auto longID = [](int i) {  // same length and prefix for all; 34 bytes, kept on the heap
    std::string n = std::to_string(i);
    return "mid.$cAA" + std::string(26 - n.size(), 'A') + n;
  };
  // Odd numbers give short ids and even ones long ids, so the index meets both forms next to each
  // other.
  auto seedID = [&](int i) { return i % 2 ? "m" + std::to_string(i) : longID(i); };
  // The steps run in order on the same two chats, and each one sees the lists as the earlier ones
  // left them. Reordering them changes what they test.
  struct Step {
    const char* what;
    std::string id;
    int64_t date;
    bool unsent = false;
    std::string eraseFirst = {};  // someone else removes the message with this id before the add
  } steps[] = {
      {"oldest in the window", seedID(5), 9000},
      {"just outside the window", seedID(4), 40},
      {"inserted before the indexed part", "old-1", 0},
      {"the copy let in before", seedID(4), 41},
      {"new at the end", longID(9001), 9001},
      {"same tail, other prefix", "nid.$cAA" + std::string(22, 'A') + "9001", 9002},
      {"added twice in a row", longID(9001), 9003},
      {"short id again", seedID(403), 1},
      {"in the middle", "mid-1", 2000},
      {"unsent copy of a text", seedID(400), 4000, true},
      {"after a deletion behind the index", seedID(350), 3500, false, seedID(300)},
  };

  MutexLock l(st->mu);
  Thread& plain = st->thread("plain");
  Thread& indexed = st->thread("indexed");
  // With 405 messages the first window covers indexes 5 to 404, which is why the first two steps
  // use seeds 5 and 4. The dates step by 10 and leave room for inserts in between.
  for (int i = 0; i < 405; ++i) {
    plain.Msgs.push_back(textMsg(seedID(i), i * 10, "seed"));
    indexed.Msgs.push_back(textMsg(seedID(i), i * 10, "seed"));
  }
  // Built once after the seeding and kept through all steps, so it has to follow its own inserts
  // and also notice the removal made below without it.
  RecentIds recent(indexed.Msgs);
  for (const auto& s : steps) {
    for (Thread* t : {&plain, &indexed}) {
      auto& msgs = t->Msgs;
      auto gone = std::find_if(msgs.begin(), msgs.end(), [&](const Msg& m) {
        // An empty eraseFirst matches no message, so steps without one remove nothing.
        return !s.eraseFirst.empty() && m.id() == s.eraseFirst;
      });
      if (gone != msgs.end()) msgs.erase(gone);
    }
    Msg m = textMsg(s.id, s.date, s.what);
    m.Unsent = s.unsent;
    bool added = st->addMsg(plain, m);
    // This overload returns the stored message when it was added and null for a duplicate, where
    // the plain one returns true and false.
    const Msg* got = st->addMsg(indexed, m, recent);
    EXPECT_EQ(got != nullptr, added) << s.what;
    if (got) {
      // The pointer must lead to the new message at its final place, also when it was inserted in
      // the middle of the list.
      EXPECT_EQ(got->id(), s.id) << s.what;
    }
  }
  // This has to be fatal, since the loop below indexes both lists with one counter.
  ASSERT_EQ(ids(plain), ids(indexed));
  for (size_t i = 0; i < plain.Msgs.size(); ++i) {
    // A message's text names the last step that wrote to it, so a difference here shows which step
    // chose another slot.
    EXPECT_EQ(plain.Msgs[i].text(), indexed.Msgs[i].text()) << i;
    EXPECT_EQ(plain.Msgs[i].gone(), indexed.Msgs[i].gone()) << i;
  }
  EXPECT_EQ(plain.Last, indexed.Last);
  EXPECT_EQ(plain.Date, indexed.Date);
}

TEST_F(StoreOps, MarkRead) {
  struct Case {
    // readTS and readMs are in milliseconds, date is in seconds. A chat dated 100 is fully read
    // from 100'000 on, so 99'999 leaves its 3 unread.
    int64_t readTS, date;
    int unread;
    int64_t readMs;
    int64_t wantReadTS;
    int wantUnread;
  } cases[] = {
      {0, 100, 3, 100'000, 100'000, 0},       // covers the last activity
      {0, 100, 3, 99'999, 99'999, 3},         // just short of it
      {200'000, 100, 3, 50'000, 200'000, 0},  // older mark: kept, but the stored one covers
      {50'000, 100, 3, 60'000, 60'000, 3},    // moves forward, still short
  };
  MutexLock l(st->mu);
  for (const auto& c : cases) {
    Thread& t = st->thread("1");
    // All cases reuse one chat, so the three fields are set anew each time.
    t.ReadTS = c.readTS;
    t.Date = c.date;
    t.Unread = c.unread;
    st->markRead("1", c.readMs);
    EXPECT_EQ(t.ReadTS, c.wantReadTS) << c.readMs;
    EXPECT_EQ(t.Unread, c.wantUnread) << c.readMs;
  }
}

TEST_F(StoreOps, MarkReadGoesThroughHybridAndIgnoresUnknownChats) {
  MutexLock l(st->mu);
  st->Hybrid["old"] = "new";
  Thread& t = st->thread("new");
  t.Date = 10;
  t.Unread = 2;
  st->markRead("unknown", 99'000);
  EXPECT_EQ(sched.pending(), 0u);
  // Marking an unknown chat read must not create it, unlike a lookup through thread().
  EXPECT_EQ(st->Threads.size(), 1u);
  // "old" resolves to "new", and 10'000 ms just reaches its date of 10 s, which clears the unread
  // count.
  st->markRead("old", 10'000);
  EXPECT_EQ(t.Unread, 0);
  EXPECT_EQ(sched.pending(), 1u);
}

TEST_F(StoreOps, EditMsgChangesOnlyTheTextOfTheNewestMatch) {
  MutexLock l(st->mu);
  Thread& t = st->thread("1");
  Msg a = textMsg("a", 1, "old");
  a.setKind(kKindLink);
  a.setGone(kGoneRemoved);
  // The list is assigned directly because addMsg would merge the second "a" into the first.
  t.Msgs = {a, textMsg("b", 2), textMsg("a", 3, "old twin")};
  st->editMsg("nope", "x");
  EXPECT_EQ(sched.pending(), 0u);
  st->editMsg("a", "new");
  EXPECT_EQ(t.Msgs[2].text(), "new");
  EXPECT_EQ(t.Msgs[0].text(), "old");
  // t is used again after this second chat is created, so adding a chat must not move the existing
  // ones.
  st->thread("2").Msgs = {a};
  // editMsg gets only a message id, so it has to find the chat itself; here "b" is in one of two
  // chats.
  st->editMsg("b", "bee");
  EXPECT_EQ(t.Msgs[1].text(), "bee");
  EXPECT_EQ(t.Msgs[1].kind(), "");
  EXPECT_EQ(sched.pending(), 1u);
}

TEST_F(StoreOps, FillFromContacts) {
  struct Case {
    const char* tid;
    bool group;
    const char* name;
    const char* avatar;
    const char* wantName;
    const char* wantAvatar;
  } cases[] = {
      {"1", false, "Facebook User", "", "An", "http://an"},
      {"2", false, "Bình", "", "Bình", "http://binh"},       // good name kept, picture added
      {"3", false, "", "http://mine", "Ba", "http://mine"},  // own picture kept
      {"4", false, "user", "", "user", ""},                  // contact's name is a placeholder too
      {"5", true, "", "", "", ""},                           // groups are left alone
      {"6", false, "", "", "", ""},                          // no contact
  };
  MutexLock l(st->mu);
  // Each contact holds a name and then a picture. The two are judged separately: chat 2 keeps its
  // name and still takes the picture.
  st->Contacts = {{"1", {"An", "http://an"}},
                  {"2", {"Bee", "http://binh"}},
                  {"3", {"Ba", "http://ba"}},
                  {"4", {" Messenger User ", ""}},
                  {"5", {"Năm", "http://nam"}}};
  for (const auto& c : cases) {
    Thread& t = st->thread(c.tid);
    t.Group = c.group;
    t.Name = c.name;
    t.Avatar = c.avatar;
  }
  st->fillFromContacts();
  for (const auto& c : cases) {
    const Thread& t = st->Threads.at(c.tid);
    EXPECT_EQ(t.Name, c.wantName) << c.tid;
    EXPECT_EQ(t.Avatar, c.wantAvatar) << c.tid;
  }
  // Several chats were filled in by the one call, with one save for all of them.
  EXPECT_EQ(sched.pending(), 1u);
}

TEST_F(StoreOps, PruneKeepsTheNewestChatsAndMessages) {
  MutexLock l(st->mu);
  for (int i = 0; i < 401; ++i) st->thread(std::to_string(i)).Date = 1000 + i;
  st->Threads.at("0").Date = 5000;  // newest chat, though created first
  // The dates otherwise run from 1001 to 1400, so with 401 chats and a limit of 400, chat 7 is the
  // one to go.
  st->Threads.at("7").Date = 1;     // oldest
  st->Hybrid["x"] = "7";
  st->Contacts["7"] = {"Bảy", ""};
  Thread& group = st->thread("0");
  group.Group = true;
  for (int i = 0; i < 151; ++i) group.Msgs.push_back(textMsg("g" + std::to_string(i), i));
  Thread& direct = st->thread("1");
  for (int i = 0; i < 301; ++i) direct.Msgs.push_back(textMsg("d" + std::to_string(i), i));
  Thread& full = st->thread("2");
  full.Group = true;
  for (int i = 0; i < 150; ++i) full.Msgs.push_back(textMsg("f" + std::to_string(i), i));

  // The references taken above are read after this call, so removing a chat must leave the others
  // where they are.
  st->prune();
  EXPECT_EQ(st->Threads.size(), 400u);
  EXPECT_EQ(st->Threads.count("7"), 0u);
  // Pruning chat 7 leaves the Hybrid entry that points to it and its contact.
  EXPECT_EQ(st->Hybrid.size(), 1u);
  EXPECT_EQ(st->Contacts.size(), 1u);
  ASSERT_EQ(group.Msgs.size(), 150u);
  // Group chats keep 150 messages and direct ones 300. With one message too many each loses its
  // oldest, g0 and d0, while the group holding exactly 150 loses none.
  EXPECT_EQ(group.Msgs.front().id(), "g1");
  EXPECT_EQ(group.Msgs.back().id(), "g150");
  ASSERT_EQ(direct.Msgs.size(), 300u);
  EXPECT_EQ(direct.Msgs.front().id(), "d1");
  EXPECT_EQ(full.Msgs.size(), 150u);
}

TEST_F(StoreOps, FlushPrunesTheSavedFileAndTheMemory) {
  {
    MutexLock l(st->mu);
    for (int i = 0; i < 401; ++i) st->thread(std::to_string(i)).Date = i;
    // Setting Date by hand does not mark the store dirty, and Flush writes nothing when no change
    // is marked.
    st->markDirty();
  }
  ASSERT_TRUE(st->Flush().ok());
  {
    MutexLock l(st->mu);
    // Flush trims the live chats as well as the file, without a separate call to prune().
    EXPECT_EQ(st->Threads.size(), 400u);
  }
  auto back = OpenStore(dir.path(), sched);
  MutexLock l(back->mu);
  EXPECT_EQ(back->Threads.size(), 400u);
  EXPECT_EQ(back->Threads.count("0"), 0u);
}

TEST_F(StoreOps, AChatWhoseOldestMessagesWerePrunedCanBePagedBackAgain) {
  {
    MutexLock l(st->mu);
    // Paged back to its start while it was short, then grown past its limit.
    Thread& grown = st->thread("1");
    // NoMore says that the start of the chat's history has been reached. It can stay true only
    // while the oldest message is still held.
    grown.NoMore = true;
    for (int i = 0; i < 301; ++i) grown.Msgs.push_back(textMsg("d" + std::to_string(i), i));
    Thread& group = st->thread("2");
    group.Group = true;
    group.NoMore = true;
    for (int i = 0; i < 151; ++i) group.Msgs.push_back(textMsg("g" + std::to_string(i), i));
    // Within its limit: its whole history is still here.
    Thread& whole = st->thread("3");
    whole.NoMore = true;
    for (int i = 0; i < 300; ++i) whole.Msgs.push_back(textMsg("w" + std::to_string(i), i));
    st->prune();
    EXPECT_EQ(grown.Msgs.front().id(), "d1");
    EXPECT_FALSE(grown.NoMore);
    EXPECT_FALSE(group.NoMore);
    EXPECT_TRUE(whole.NoMore);
    // Sets the flag again and goes one past the limit again, this time for the prune made by the
    // save: d1 to d301 are 301 messages, so the file starts at d2.
    grown.NoMore = true;
    group.NoMore = true;
    grown.Msgs.push_back(textMsg("d301", 301));
    group.Msgs.push_back(textMsg("g151", 151));
    st->markDirty();
  }
  // The save prunes too: the file doesn't claim the start of a chat it lacks.
  ASSERT_TRUE(st->Flush().ok());
  auto back = OpenStore(dir.path(), sched);
  MutexLock l(back->mu);
  EXPECT_EQ(back->Threads.at("1").Msgs.front().id(), "d2");
  EXPECT_FALSE(back->Threads.at("1").NoMore);
  EXPECT_FALSE(back->Threads.at("2").NoMore);
  EXPECT_TRUE(back->Threads.at("3").NoMore);
}

TEST_F(StoreOps, AChatPagedBackKeepsItsHistoryInMemoryWhileTheFileKeepsTheLimit) {
  {
    MutexLock l(st->mu);
    Thread& paged = st->thread("1");
    // Paged raises the chat's limit in memory to kMaxMsgsPaged; the limit in the file stays the
    // usual one.
    paged.Paged = true;
    paged.NoMore = true;
    for (int i = 0; i < 320; ++i) paged.Msgs.push_back(textMsg("p" + std::to_string(i), i));
    Thread& huge = st->thread("2");
    huge.Paged = true;
    // The <= adds one message more than the paged limit, so the flush has to drop exactly one from
    // memory.
    for (size_t i = 0; i <= kMaxMsgsPaged; ++i) huge.Msgs.push_back(textMsg(std::to_string(i), 1));
    Thread& plain = st->thread("3");
    plain.NoMore = true;
    for (int i = 0; i < 301; ++i) plain.Msgs.push_back(textMsg("d" + std::to_string(i), i));
    st->markDirty();
  }
  ASSERT_TRUE(st->Flush().ok());
  {
    MutexLock l(st->mu);
    EXPECT_EQ(st->Threads.at("1").Msgs.size(), 320u);
    EXPECT_EQ(st->Threads.at("2").Msgs.size(), kMaxMsgsPaged);
    EXPECT_EQ(st->Threads.at("3").Msgs.size(), 300u);
  }
  auto back = OpenStore(dir.path(), sched);
  MutexLock l(back->mu);
  const Thread& paged = back->Threads.at("1");
  ASSERT_EQ(paged.Msgs.size(), 300u);
  // 320 messages less the 300 that the file keeps leaves out p0 to p19.
  EXPECT_EQ(paged.Msgs.front().id(), "p20");
  // A reloaded chat starts unpaged, under the usual limit.
  EXPECT_FALSE(paged.Paged);
  // The file lacks the oldest twenty: the chat's start is no longer known to be reached.
  EXPECT_FALSE(paged.NoMore);
  // Pruned to its limit, the plain chat lacks its oldest message too.
  EXPECT_FALSE(back->Threads.at("3").NoMore);
}

TEST_F(StoreOps, AHistoryPageKeepsItsOrderWithinASecond) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int64_t>> page;  // (id, date), oldest first
    std::vector<std::string> after;
  };
  // Stored: a and b in second 10, c in 11.
  const std::vector<Case> cases = {
      {"older page, same second as the oldest", {{"x", 10}}, {"x", "a", "b", "c"}},
      {"older page reaching into that second", {{"x", 9}, {"y", 10}}, {"x", "y", "a", "b", "c"}},
      {"placed after a stored message the page holds",
       {{"a", 10}, {"y", 10}},
       {"a", "y", "b", "c"}},
      {"a page of newer messages", {{"c", 11}, {"x", 11}, {"y", 12}}, {"a", "b", "c", "x", "y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MutexLock l(st->mu);
    Thread& t = st->thread("1");
    t.Msgs = {textMsg("a", 10), textMsg("b", 10), textMsg("c", 11)};
    t.Date = 11;
    // The index is built after the list was replaced, so each case starts with one that matches
    // its messages.
    RecentIds recent(t.Msgs);
    // Holds the place just after the page's previous message and is carried from call to call. It
    // starts at 0 because nothing of the page is placed yet.
    size_t after = 0;
    // Among equal dates the page's own order decides, through after. A lone x dated 10 goes to
    // index 0, before "a", where addMsg would put it after "b". When the page holds "a" first,
    // that duplicate moves after to 1 and y lands there.
    for (const auto& [id, date] : c.page) st->addHistoryMsg(t, textMsg(id, date), recent, &after);
    EXPECT_EQ(ids(t), c.after);
    // The chat's date follows its last message: 12 once the newer page has added y, and 11 in the
    // other cases.
    EXPECT_EQ(t.Date, t.Msgs.back().Date);
  }
}

TEST_F(StoreOps, AHistoryPageFindsItsDuplicatesBeyondTheRecentWindow) {
  MutexLock l(st->mu);
  Thread& t = st->thread("1");
  for (int i = 0; i < 600; ++i) t.Msgs.push_back(textMsg("m" + std::to_string(i), i));
  RecentIds recent(t.Msgs);
  size_t after = 0;
  // m5 is the 595th newest message, outside the 400 that addMsg searches, so addMsg would store it
  // twice. A history page must look through the older part too; null reports the duplicate.
  EXPECT_EQ(st->addHistoryMsg(t, textMsg("m5", 5, "sửa"), recent, &after), nullptr);
  EXPECT_EQ(t.Msgs.size(), 600u);
  EXPECT_EQ(t.Msgs[5].text(), "sửa");
  // The duplicate sits at index 5, so the next message of the page may go no earlier than 6 among
  // equal dates.
  EXPECT_EQ(after, 6u);
}

}  // namespace
}  // namespace mx
