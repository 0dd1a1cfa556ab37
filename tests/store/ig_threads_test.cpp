// Instagram thread records applied to the store: names from the title or the others, pictures,
// contacts and members, pending folders, and the unread count and preview a page gives.
#include "store/ig_threads.h"

#include <gtest/gtest.h>

#include "tests/store/store_test_util.h"

namespace mx {
namespace {

// Builds Instagram thread records by hand, applies them to a store, and compares the resulting
// Thread and Contacts with literal values. igPerson and igChat fill in a complete record, a test
// changes the fields it is about, and the fixture's apply passes it to igApplyThread with
// kIGThreadsMe as the own user's messaging id. The store lives as long as the test, so records
// with the same id build on each other unless Threads is cleared in between.
constexpr int64_t kIGThreadsMe = 900;

IGUser igPerson(int64_t mid, std::string full, std::string user = "", std::string pic = "") {
  return IGUser{mid, std::move(user), std::move(full), "u" + std::to_string(mid), std::move(pic)};
}

// The activity time is in milliseconds, while Thread::Date comes out in seconds: 1'700'000'100'000
// becomes 1'700'000'100. A std::nullopt in people is a null participant.
IGThread igChat(std::string id, std::vector<std::optional<IGUser>> people, bool group = false) {
  IGThread t;
  t.id = std::move(id);
  t.threadKey = 123456;
  t.longId = "340282366841710301244259";
  t.group = group;
  t.participants = std::move(people);
  t.lastActivityMs = 1'700'000'100'000;
  t.folder = "INBOX";
  return t;
}

class IGThreadsTest : public ::testing::Test {
 protected:
  // Opening the store here works because dir and sched are declared before st; the same order
  // destroys the store before the two it was opened with.
  IGThreadsTest() : st(OpenStore(dir.path(), sched)) {}
  // Takes st->mu itself, so a test locks it only after its last apply or in a scope that ends
  // before the next. The thread is returned as a copy, readable without the lock; an id with no
  // thread gives a default Thread.
  Thread apply(const IGThread& rec) {
    MutexLock l(st->mu);
    igApplyThread(*st, rec, kIGThreadsMe);
    const Thread* t = st->findThread(rec.id);
    return t ? *t : Thread{};
  }
  test::StoreDir dir;
  test::ManualScheduler sched;
  std::shared_ptr<Store> st;
};

TEST_F(IGThreadsTest, NamesPicturesContactsAndMembers) {
  auto me = igPerson(kIGThreadsMe, "Tôi");
  struct Case {
    const char* name;
    IGThread rec;
    std::string wantName, wantAvatar;
    bool pending = false;
  };
  IGThread titled = igChat("t1", {me, igPerson(1, "An")}, true);
  titled.title = "  Nhóm bạn  ";
  // Messaging id 0 can't match kIGThreadsMe, so the own user has to be recognised by "u-me", the
  // user id it shares with viewer. That leaves only "Bình" for the name.
  IGThread viewerOnly = igChat("t2", {IGUser{0, "toi", "Tôi", "u-me", ""}, igPerson(2, "Bình")});
  viewerOnly.viewer = IGUser{0, "toi", "Tôi", "u-me", ""};
  IGThread pictured = igChat("t3", {igPerson(3, "Chi", "", "https://c/chi.jpg")});
  pictured.pictureUrl = "https://c/group.jpg";
  IGThread pending = igChat("t4", {igPerson(4, "", "dung.nguyen", "https://c/dung.jpg")});
  pending.folder = "pending_inbox";
  const std::vector<Case> cases = {
      {"title trimmed", titled, "Nhóm bạn", ""},
      {"first three others, the own user left out",
       igChat("t5",
              {me, igPerson(1, "An"), std::nullopt, igPerson(2, " ", "binh"), igPerson(3, "Chi"),
               igPerson(5, "Em")},
              true),
       "An, binh, Chi", ""},
      {"the viewer by user id", viewerOnly, "Bình", ""},
      {"the record's picture", pictured, "Chi", "https://c/group.jpg"},
      {"one-to-one takes the other's picture; pending in any case", pending, "dung.nguyen",
       "https://c/dung.jpg", true},
      {"a group doesn't take a member's picture",
       igChat("t6", {igPerson(6, "Gia", "", "https://c/gia.jpg")}, true), "Gia", ""},
  };
  // The order of the cases matters: t5 names contact 2 "binh" first, then t2 names it "Bình",
  // which is the name checked after the loop.
  for (const auto& c : cases) {
    Thread t = apply(c.rec);
    EXPECT_EQ(t.Name, c.wantName) << c.name;
    EXPECT_EQ(t.Avatar, c.wantAvatar) << c.name;
    EXPECT_EQ(t.Pending, c.pending) << c.name;
    EXPECT_EQ(t.IGKey, "123456") << c.name;
    EXPECT_EQ(t.IGLong, "340282366841710301244259") << c.name;
    EXPECT_EQ(t.Date, 1'700'000'100) << c.name;
  }
  MutexLock l(st->mu);
  EXPECT_EQ(st->Contacts["2"].Name, "Bình");  // the latest record names the contact
  EXPECT_EQ(st->Contacts["4"].Avatar, "https://c/dung.jpg");
  EXPECT_EQ(st->Contacts.count("0"), 0u);  // no messaging id, no contact
  // Members takes in the own user and the fourth other, both absent from the name "An, binh, Chi";
  // only the null participant is skipped.
  EXPECT_EQ(st->findThread("t5")->Members, (std::set<std::string>{"900", "1", "2", "3", "5"}));
  EXPECT_TRUE(st->findThread("t2")->Members.empty());  // one-to-one
}

TEST_F(IGThreadsTest, KeptWhenTheRecordLacksThem) {
  IGThread full = igChat("t1", {igPerson(1, "An", "", "https://c/an.jpg")});
  apply(full);
  IGThread bare;
  bare.id = "t1";
  // With no title and no usable participant there is nothing to make a name or picture from, so
  // the stored ones must stay.
  bare.participants = {std::nullopt};
  Thread t = apply(bare);
  EXPECT_EQ(t.Name, "An");
  EXPECT_EQ(t.Avatar, "https://c/an.jpg");
  EXPECT_EQ(t.IGKey, "123456");
  EXPECT_EQ(t.IGLong, "340282366841710301244259");
  EXPECT_EQ(t.Date, 1'700'000'100);  // never lowered

  IGThread noId = igChat("", {igPerson(1, "An")});
  apply(noId);
  MutexLock l(st->mu);
  EXPECT_EQ(st->Threads.count(""), 0u);
}

// The last own receipt is compared with the last activity. At or after it the count drops to 0; a
// millisecond before it the count is at least 1, so 0 becomes 1 but 4 stays 4. The unread mark
// overrides a covering receipt, and without an own receipt the count stays as it was.
TEST_F(IGThreadsTest, UnreadFromReceiptsAndTheUnreadMark) {
  const int64_t activity = 1'700'000'100'000;
  struct Case {
    const char* name;
    int unreadBefore;
    std::vector<std::optional<IGReadReceipt>> receipts;
    bool marked;
    int unreadAfter;
    int64_t readTS;
  };
  const std::vector<Case> cases = {
      {"own receipt at the last activity",
       3,
       {IGReadReceipt{kIGThreadsMe, activity}},
       false,
       0,
       activity},
      {"own receipt before it",
       0,
       {IGReadReceipt{kIGThreadsMe, activity - 1}},
       false,
       1,
       activity - 1},
      {"before it, counted already",
       4,
       {IGReadReceipt{kIGThreadsMe, activity - 1}},
       false,
       4,
       activity - 1},
      {"marked unread beats a newer receipt",
       0,
       {IGReadReceipt{kIGThreadsMe, activity + 5}},
       true,
       1,
       activity + 5},
      {"only others' receipts", 2, {IGReadReceipt{1, activity}, std::nullopt}, false, 2, 0},
      {"the last own receipt wins",
       0,
       {IGReadReceipt{kIGThreadsMe, activity}, IGReadReceipt{kIGThreadsMe, activity - 10}},
       false,
       1,
       activity - 10},
  };
  for (const auto& c : cases) {
    {
      MutexLock l(st->mu);
      // Each case needs a fresh thread: the one with only others' receipts expects ReadTS 0, which
      // a value left by the case before would spoil.
      st->Threads.clear();
      st->thread("t1").Unread = c.unreadBefore;
    }
    IGThread rec = igChat("t1", {igPerson(1, "An")});
    rec.readReceipts = c.receipts;
    rec.markedUnread = c.marked;
    Thread t = apply(rec);
    EXPECT_EQ(t.Unread, c.unreadAfter) << c.name;
    EXPECT_EQ(t.ReadTS, c.readTS) << c.name;
  }
}

TEST_F(IGThreadsTest, PreviewFromTheNewestMessage) {
  IGThread rec = igChat("t1", {igPerson(1, "An")});
  IGMessage newest;
  newest.id = "m2";
  newest.timestampMs = 1'700'000'200'000;
  newest.text = " xin chào ";
  newest.snippet = "  An: xin chào ";
  IGMessage older = newest;
  older.id = "m1";
  rec.messages = IGMessagePage{{newest, older}, "c1", true};
  Thread t = apply(rec);
  EXPECT_EQ(t.Last, "An: xin chào");
  EXPECT_EQ(t.Date, 1'700'000'200);

  // An empty snippet falls back to the text, which isn't trimmed as the snippet was. The message
  // time equals the Date already stored, so an equal date must still replace the preview.
  newest.snippet.clear();
  rec.messages = IGMessagePage{{newest}, "", false};
  EXPECT_EQ(apply(rec).Last, " xin chào ");  // the text, as it is

  // An older newest message leaves a preview alone; a null first entry is skipped.
  newest.timestampMs = 1'600'000'000'000;
  newest.text = "cũ";
  rec.messages = IGMessagePage{{newest}, "", false};
  EXPECT_EQ(apply(rec).Last, " xin chào ");
  rec.messages = IGMessagePage{{std::nullopt, newest}, "", false};
  EXPECT_EQ(apply(rec).Last, " xin chào ");
}

}  // namespace
}  // namespace mx
