// store.json: exact bytes, round trips and tolerance of damaged files.
#include <gtest/gtest.h>

#include <fstream>

#include "base/fs.h"
#include "store/store_codec.h"
#include "tests/store/store_test_util.h"

namespace mx {
namespace {

using test::ManualScheduler;
using TempDir = test::StoreDir;

// Fixes the JSON form of the store and how much damage a reader puts up with. Maps bundles the
// three maps that encodeStore() writes and decodeStore() fills; sample() and kSampleJSON are the
// same store as objects and as bytes, and the format tests go from one to the other and back. The
// tolerance tests separate text that isn't valid JSON, where decoding fails and the maps stay
// empty, from valid JSON with wrong types, where decoding succeeds and only the bad values are
// lost. The last tests repeat this through real files with OpenStore() and Flush().
struct Maps {
  ThreadMap threads;
  ContactMap contacts;
  HybridMap hybrid;

  std::string encode() const {
    std::string out;
    encodeStore(threads, contacts, hybrid, out);
    return out;
  }
  bool decode(std::string_view json) { return decodeStore(json, threads, contacts, hybrid); }
};

// One record of each kind, with every optional key present in one place and absent in another.
Maps sample() {
  Maps s;
  Thread& t = s.threads["100"];
  t.TID = "100";
  t.Name = "Lan";
  t.Last = "hi";
  t.Date = 1700000001;
  t.Unread = 1;
  t.Msgs.push_back(test::textMsg("m1", 1700000000, "hi <b>"));
  t.Msgs.back().setSender("100");
  Msg full;
  full.setId("m2");
  full.Out = true;
  full.Date = 1700000001;
  full.setSender("9");
  full.setSenderName("Tôi");
  full.setPhoto("p");
  full.setVideo("v");
  full.setAudio("a");
  full.setKind(kKindVideo);
  full.setReplyTo("m1");
  full.E2EE = true;
  full.Unsent = true;
  full.setGone(kGoneRemoved);
  // These bytes aren't valid UTF-8, so they can't stand in JSON as they are. They are written as
  // base64: 01 02 ff becomes "AQL/".
  const WAMedia video{"WhatsApp Video Keys", "video/mp4", "\x01\x02\xff"};
  full.setMedia(&video);
  // Given as 9 then 7 but written as 7 then 9: the encoder's order is sorted and doesn't depend on
  // how the reactions were set.
  full.setReacts({{"9", "😆"}, {"7", "❤"}});
  t.Msgs.push_back(full);

  Thread& g = s.threads["200"];
  g.TID = "200";
  g.Group = true;
  g.E2EE = true;
  g.FBKey = "300";
  g.Name = "Nhóm";
  g.Avatar = "http://a";
  g.Date = 5;
  g.ReadTS = 5000;
  g.Pending = true;
  g.GapFrom = 4;
  g.NoMore = true;
  Msg bare;
  bare.setId("x");
  bare.Date = 5;
  // An empty mime leaves its key out, while an empty integral is written as null. Reading the null
  // back must give an empty string again.
  const WAMedia typeOnly{"T", "", ""};
  bare.setMedia(&typeOnly);
  g.Msgs.push_back(bare);
  // A set in memory, but an object of id to true in the file, with the ids sorted.
  g.Members = {"2", "1"};
  g.IGKey = "k";
  g.IGLong = "l";
  g.IGCursor = "c";

  s.contacts["8"] = Contact{"Bình", "http://b"};
  // A contact's empty avatar is left out of the file, unlike a thread's, which is written as "".
  s.contacts["7"] = Contact{"An", ""};
  s.hybrid["300"] = "200";
  return s;
}

const char kSampleJSON[] =
    R"({"threads":{)"
    R"("100":{"tid":"100","group":false,"name":"Lan","avatar":"","last":"hi","date":1700000001,"unread":1,"msgs":[)"
    R"({"id":"m1","out":false,"text":"hi \u003cb\u003e","date":1700000000,"sender":"100"},)"
    R"({"id":"m2","out":true,"text":"","date":1700000001,"sender":"9","sender_name":"Tôi","photo":"p","video":"v","audio":"a","kind":"video","reply_to":"m1","e2ee":true,"unsent":true,"gone":"removed","wa_media":{"type":"WhatsApp Video Keys","mime":"video/mp4","integral":"AQL/"},"rx":{"7":"❤","9":"😆"}}]},)"
    R"("200":{"tid":"200","group":true,"e2ee":true,"fbkey":"300","name":"Nhóm","avatar":"http://a","last":"","date":5,"read_ts":5000,"unread":0,"pending":true,"gap_from":4,"no_more":true,"msgs":[)"
    R"({"id":"x","out":false,"text":"","date":5,"wa_media":{"type":"T","integral":null}}],)"
    R"("members":{"1":true,"2":true},"igkey":"k","iglong":"l","igcur":"c"}},)"
    R"("contacts":{"7":{"name":"An"},"8":{"name":"Bình","avatar":"http://b"}},)"
    R"("hybrid":{"300":"200"}})";

TEST(StoreFormat, EncodesExactBytes) { EXPECT_EQ(sample().encode(), kSampleJSON); }

TEST(StoreFormat, EmptyStoreHasAllThreeMaps) {
  EXPECT_EQ(Maps().encode(), R"({"threads":{},"contacts":{},"hybrid":{}})");
}

TEST(StoreFormat, DecodeThenEncodeGivesTheSameBytes) {
  Maps m;
  ASSERT_TRUE(m.decode(kSampleJSON));
  EXPECT_EQ(m.encode(), kSampleJSON);
  const Msg& full = m.threads.at("100").Msgs.at(1);
  ASSERT_TRUE(full.media());
  EXPECT_EQ(full.media()->Integral, std::string("\x01\x02\xff"));
  EXPECT_EQ(full.media()->Mime, "video/mp4");
  EXPECT_EQ(full.reacts().at("9"), "😆");
  EXPECT_EQ(m.threads.at("100").Msgs.at(0).text(), "hi <b>");
  EXPECT_TRUE(m.threads.at("200").Msgs.at(0).media()->Integral.empty());
}

TEST(StoreFormat, EscapesAndUnicodeRoundTrip) {
  Maps m;
  Thread& t = m.threads["1"];
  t.TID = "1";
  std::string odd = "quote \" back \\ nl \n tab \t nul ";
  // Added on its own because a string built from a literal ends at the first NUL, which would drop
  // the rest.
  odd += '\0';
  odd += " ctl \x01 & <> Tiếng Việt 🎉";
  t.Msgs.push_back(test::textMsg(std::string(40, 'i'), 1, odd));
  t.Name = odd;
  Maps back;
  ASSERT_TRUE(back.decode(m.encode()));
  EXPECT_EQ(back.threads.at("1").Name, odd);
  EXPECT_EQ(back.threads.at("1").Msgs.at(0).text(), odd);
  EXPECT_EQ(back.threads.at("1").Msgs.at(0).id(), std::string(40, 'i'));
}

TEST(StoreTolerance, MalformedTextGivesAnEmptyStore) {
  // Some cases hold good data ahead of the error, such as a complete store followed by a second
  // {}. The eighth has its error under an unknown key, so skipped values must be well formed too.
  const char* cases[] = {
      "",
      "not json",
      "{",
      R"({"threads":{"1":{"tid":"1"}})",
      R"({"threads":{}}x)",
      R"({"threads":{},"contacts":{"7":{"name":"An"}},"hybrid":{"1":"2"}} {})",
      R"({"threads":{"1":{"tid":"1","msgs":[{"id":"a",}]}}})",
      R"({"threads":{"1":{"tid":"1","junk":[1,2,}}}})",
      R"({"contacts":{"7":{"name":"An"}},"threads":{"1":{"tid":"1","date":tru}}})",
  };
  for (const char* text : cases) {
    Maps m;
    EXPECT_FALSE(m.decode(text)) << text;
    // What was read before the error must not stay behind: a half-filled store would look like a
    // real one and could be saved over the file.
    EXPECT_TRUE(m.threads.empty() && m.contacts.empty() && m.hybrid.empty()) << text;
  }
}

TEST(StoreTolerance, EveryTruncationGivesAnEmptyStore) {
  std::string full = kSampleJSON;
  // Stops one short of the full text, which does decode. A prefix always lacks at least the last
  // closing brace, so none of them is a complete document.
  for (size_t n = 0; n < full.size(); ++n) {
    Maps m;
    EXPECT_FALSE(m.decode(full.substr(0, n))) << n;
    EXPECT_TRUE(m.threads.empty() && m.contacts.empty() && m.hybrid.empty()) << n;
  }
}

TEST(StoreTolerance, DocumentsHoldingNothingGiveAnEmptyStore) {
  for (const char* text : {"[]", "null", "42", "{}", R"({"threads":null,"contacts":null})",
                           R"({"threads":[],"contacts":"x","hybrid":7})"}) {
    Maps m;
    // True although nothing was read: the result says that the text was well-formed JSON, not that
    // it held a store.
    EXPECT_TRUE(m.decode(text)) << text;
    EXPECT_TRUE(m.threads.empty() && m.contacts.empty() && m.hybrid.empty()) << text;
  }
}

TEST(StoreTolerance, WrongTypesZeroOnlyThatValue) {
  Maps m;
  ASSERT_TRUE(m.decode(R"({"hybrid":{"5":"1","6":6},"threads":{
      "1":{"tid":"1","group":"yes","name":5,"last":"ok","date":"soon","unread":1e3,"read_ts":-1,
           "msgs":[{"id":"a","out":"yes","text":"t","date":1.5,"sender":7,"rx":{"7":"❤","8":1}},
                   "not a message",
                   {"id":"b","date":18446744073709551615,"wa_media":{"type":"T","integral":"!!"}}],
           "members":{"1":true,"2":"true"}},
      "2":5,
      "3":{"tid":"other","msgs":null,"date":7}},
    "contacts":{"7":{"name":"An","avatar":false},"8":[]}})"));
  // Thread "2" has the number 5 for a value and is dropped whole; its neighbours stay.
  ASSERT_EQ(m.threads.size(), 2u);
  const Thread& t = m.threads.at("1");
  EXPECT_FALSE(t.Group);
  EXPECT_EQ(t.Name, "");
  EXPECT_EQ(t.Last, "ok");
  EXPECT_EQ(t.Date, 0);
  // Only plain integers count: 1e3 gives 0 and not 1000, and 1.5 as a date gives 0 too. A negative
  // integer such as -1 is kept.
  EXPECT_EQ(t.Unread, 0);
  EXPECT_EQ(t.ReadTS, -1);
  // The string between the two messages is skipped, and the message after it is still read.
  ASSERT_EQ(t.Msgs.size(), 2u);
  EXPECT_EQ(t.Msgs[0].id(), "a");
  EXPECT_FALSE(t.Msgs[0].Out);
  EXPECT_EQ(t.Msgs[0].text(), "t");
  EXPECT_EQ(t.Msgs[0].Date, 0);
  EXPECT_EQ(t.Msgs[0].sender(), "");
  EXPECT_EQ(t.Msgs[0].reacts(), (Reacts{{"7", "❤"}}));
  // The value is 2^64 - 1, too large to hold; it must become 0 and not wrap round to -1.
  EXPECT_EQ(t.Msgs[1].Date, 0);
  ASSERT_TRUE(t.Msgs[1].media());
  EXPECT_EQ(t.Msgs[1].media()->Type, "T");
  // "!!" isn't base64, so only the integral is lost; the media entry and its type remain.
  EXPECT_TRUE(t.Msgs[1].media()->Integral.empty());
  // Member "2" has the string "true" and not the boolean, so it doesn't count.
  EXPECT_EQ(t.Members, (std::set<std::string>{"1"}));
  // The key under which a thread is filed is its id.
  EXPECT_EQ(m.threads.at("3").TID, "3");
  EXPECT_TRUE(m.threads.at("3").Msgs.empty());
  EXPECT_EQ(m.threads.at("3").Date, 7);
  ASSERT_EQ(m.contacts.size(), 1u);
  EXPECT_EQ(m.contacts.at("7").Avatar, "");
  EXPECT_EQ(m.hybrid, (HybridMap{{"5", "1"}}));
}

TEST(StoreTolerance, AcceptsWhitespaceEscapedKeysAndAnyKeyOrder) {
  Maps m;
  ASSERT_TRUE(m.decode(
      "\n{ \"contacts\" : { \"7\" : { \"name\" : \"An\" } } ,\r\n"
      "  \"threads\" : {\t\"1\\u0032\" : { \"msgs\" : [ { \"date\" : 3 , \"id\" : \"a\" } ] ,"
      " \"tid\" : \"12\" } , \"13\" : {} } , \"extra\" : [1, {\"x\": null}] }  \n"));
  ASSERT_EQ(m.threads.size(), 2u);
  EXPECT_EQ(m.threads.at("12").Msgs.at(0).Date, 3);
  EXPECT_EQ(m.threads.at("13").TID, "13");
  EXPECT_EQ(m.contacts.at("7").Name, "An");
}

TEST(StoreTolerance, ALaterDuplicateKeyWins) {
  Maps m;
  ASSERT_TRUE(m.decode(R"({"threads":{"1":{"name":"a"}},"threads":{"2":{"name":"b"}}})"));
  // The second "threads" replaces the first as a whole. The two aren't merged, so thread "1" is
  // gone.
  ASSERT_EQ(m.threads.size(), 1u);
  EXPECT_EQ(m.threads.at("2").Name, "b");
}

TEST(OpenStore, MissingOrBadFileGivesEmptyStoreThatTheNextSaveReplaces) {
  ManualScheduler sched;
  TempDir dir;
  {
    auto st = OpenStore(dir.path() / "missing", sched);
    MutexLock l(st->mu);
    EXPECT_TRUE(st->Threads.empty());
    EXPECT_EQ(st->path(), dir.path() / "missing" / "store.json");
  }
  // The temporary stream closes at the end of this statement, so the text is on disk before
  // OpenStore() reads it.
  std::ofstream(dir.file()) << "{\"threads\":{\"1\":{\"tid\":\"1\"}";  // cut short
  auto st = OpenStore(dir.path(), sched);
  {
    MutexLock l(st->mu);
    EXPECT_TRUE(st->Threads.empty());
    // The store is empty at this point, so thread() has to create the entry.
    st->thread("9").Name = "Chín";
    st->markDirty();
  }
  // Called once the block above has given up the lock. It replaces the damaged file, as the
  // reopened store shows.
  ASSERT_TRUE(st->Flush().ok());
  auto again = OpenStore(dir.path(), sched);
  // Declared after the store, so it is released before the store that owns the mutex is destroyed.
  MutexLock l(again->mu);
  ASSERT_EQ(again->Threads.size(), 1u);
  EXPECT_EQ(again->Threads.at("9").Name, "Chín");
}

TEST(OpenStore, ReadsWhatFlushWrote) {
  ManualScheduler sched;
  TempDir dir;
  std::ofstream(dir.file()) << kSampleJSON;
  auto st = OpenStore(dir.path(), sched);
  {
    MutexLock l(st->mu);
    st->markDirty();
  }
  ASSERT_TRUE(st->Flush().ok());
  // Nothing was changed between opening and flushing, so the bytes must match. A file that can't
  // be read counts as "" and fails the comparison.
  EXPECT_EQ(readFile(dir.file()).value_or(""), kSampleJSON);
}

}  // namespace
}  // namespace mx
