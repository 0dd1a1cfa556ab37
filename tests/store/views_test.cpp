// The records the host sees (dialog, message record, "message" event, reaction summary) and the
// listings over the store (contact search, message search, paging).
#include "store/views.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/store/store_test_util.h"

namespace mx {
namespace {

using json = nlohmann::json;
using test::textMsg;

// The tests build messages, chats and contacts by hand and compare the JSON made from them. Much
// of the input is rendered twice, once for each of these two contexts, to pin down where the modes
// differ: the prefix of chat ids, the generic user name, and photo and video addresses, which
// Instagram records replace with has_media. A "message" event is the message record with chat and
// account keys added, so a change to outMsg shows in msgEvent too. The listing tests read from a
// real store and hold its mutex from start to end.
ViewCtx messenger() { return ViewCtx{false, "acc1", "Chủ Nick", "100"}; }
// Differs from messenger() in the leading flag alone, so a difference between two records of the
// same message comes from the mode.
ViewCtx instagram() { return ViewCtx{true, "acc1", "Chủ Nick", "100"}; }

// The text is empty unless given, unlike textMsg() with its "hello", because labels such as
// "[Video]" appear only when there is no text. Id and date are fixed, so a test that puts several
// messages in one chat changes them afterwards.
Msg kindMsg(std::string_view kind, std::string text = "") {
  Msg m = textMsg("m1", 50, std::move(text));
  m.setKind(kind);
  return m;
}

// Also used for videos and voice messages: their records show only that media exists, as
// has_media, and not what type it has.
std::shared_ptr<const WAMedia> waImage() {
  return std::make_shared<const WAMedia>(WAMedia{"image", "image/jpeg", "x"});
}

// The keys that depend on the message's content, not on who sent it or where.
json contentKeys(json r) {
  // Erasing a key that is absent does nothing, so each one is checked first. What is left is
  // compared as a whole, and an unexpected extra key fails a case as surely as a missing one.
  for (const char* k : {"id", "out", "sender", "sender_id", "date", "chat_id", "service"}) {
    EXPECT_TRUE(r.contains(k)) << k;
    r.erase(k);
  }
  return r;
}

TEST(MsgRecord, TextFlagsAndMediaKeysInBothModes) {
  struct Case {
    const char* name;
    std::function<Msg()> msg;
    const char* messenger;  // expected content keys
    // Instagram records leave photo_url empty and drop video_url and thumb_url, setting has_media
    // instead. The address of a voice message stays in both modes.
    const char* instagram;  // nullptr: same as messenger
  } cases[] = {
      {"plain text", [] { return textMsg("m1", 50, "chào"); },
       R"({"text":"chào","photo":false,"photo_url":""})", nullptr},
      {"photo with caption",
       [] {
         Msg m = kindMsg(kKindPhoto, "cap");
         m.setPhoto("https://p");
         return m;
       },
       R"({"text":"cap","photo":true,"photo_url":"https://p"})",
       R"({"text":"cap","photo":true,"photo_url":"","has_media":true})"},
      {"photo with only an e2ee reference",
       [] {
         // With only a media reference there is no address to give in either mode, so both records
         // say has_media and match.
         Msg m = kindMsg(kKindPhoto);
         m.setMedia(waImage().get());
         return m;
       },
       R"({"text":"","photo":true,"photo_url":"","has_media":true})", nullptr},
      {"photo without any media", [] { return kindMsg(kKindPhoto); },
       R"({"text":"","photo":false,"photo_url":""})", nullptr},
      {"unsent photo",
       [] {
         // An unsent message loses its caption and its photo, and the notice takes their place.
         Msg m = kindMsg(kKindPhoto, "cap");
         m.setPhoto("https://p");
         m.Unsent = true;
         return m;
       },
       R"({"text":"Tin nhắn đã thu hồi","photo":false,"photo_url":""})", nullptr},
      {"sticker with image",
       [] {
         // The label "[Nhãn dán]" is for stickers without an image; with one, the text stays
         // empty.
         Msg m = kindMsg(kKindSticker);
         m.setPhoto("https://s");
         return m;
       },
       R"({"text":"","photo":true,"photo_url":"https://s","sticker":true})",
       R"({"text":"","photo":true,"photo_url":"","sticker":true,"has_media":true})"},
      {"sticker without image", [] { return kindMsg(kKindSticker); },
       R"({"text":"[Nhãn dán]","photo":false,"photo_url":""})", nullptr},
      {"link with preview image",
       [] {
         Msg m = kindMsg(kKindLink, "Tiêu đề");
         m.setPhoto("https://l");
         return m;
       },
       R"({"text":"Tiêu đề","photo":true,"photo_url":"https://l"})",
       R"({"text":"Tiêu đề","photo":true,"photo_url":"","has_media":true})"},
      {"video with both urls",
       [] {
         // For a video the photo address is its thumbnail, so it goes to thumb_url and photo stays
         // false.
         Msg m = kindMsg(kKindVideo);
         m.setVideo("https://v");
         m.setPhoto("https://t");
         return m;
       },
       R"({"text":"","photo":false,"photo_url":"","video":true,"video_url":"https://v",
           "thumb_url":"https://t"})",
       R"({"text":"","photo":false,"photo_url":"","video":true,"has_media":true})"},
      {"video with only an e2ee reference",
       [] {
         Msg m = kindMsg(kKindVideo);
         m.setMedia(waImage().get());
         return m;
       },
       R"({"text":"","photo":false,"photo_url":"","video":true,"has_media":true})", nullptr},
      {"video without media", [] { return kindMsg(kKindVideo); },
       R"({"text":"[Video]","photo":false,"photo_url":""})", nullptr},
      {"voice with url",
       [] {
         Msg m = kindMsg(kKindAudio);
         m.setAudio("https://a");
         return m;
       },
       R"({"text":"","photo":false,"photo_url":"","audio":true,"audio_url":"https://a"})", nullptr},
      {"voice with only an e2ee reference",
       [] {
         Msg m = kindMsg(kKindAudio);
         m.setMedia(waImage().get());
         return m;
       },
       R"({"text":"","photo":false,"photo_url":"","audio":true,"has_media":true})", nullptr},
      {"voice without media", [] { return kindMsg(kKindAudio); },
       R"({"text":"[Tin nhắn thoại]","photo":false,"photo_url":""})", nullptr},
      {"file", [] { return kindMsg(kKindFile); },
       R"({"text":"[Tệp]","photo":false,"photo_url":""})", nullptr},
      {"file with its name as text", [] { return kindMsg(kKindFile, "a.pdf"); },
       R"({"text":"a.pdf","photo":false,"photo_url":""})", nullptr},
      {"photo url on a file is not an image",
       [] {
         // Having a photo address is not enough: the kind decides whether a message counts as a
         // photo, and a file does not.
         Msg m = kindMsg(kKindFile);
         m.setPhoto("https://p");
         return m;
       },
       R"({"text":"[Tệp]","photo":false,"photo_url":""})", nullptr},
      {"unsent after storing keeps its content and says so",
       [] {
         // setGone() differs from the Unsent flag above: the content stays readable and the record
         // only gains a "gone" key.
         Msg m = textMsg("m1", 50, "đã gửi");
         m.setGone(kGoneUnsent);
         return m;
       },
       R"({"text":"đã gửi","photo":false,"photo_url":"","gone":"unsent"})", nullptr},
  };
  for (const auto& c : cases) {
    Msg m = c.msg();
    EXPECT_EQ(contentKeys(outMsg("7", m, messenger())), json::parse(c.messenger)) << c.name;
    EXPECT_EQ(contentKeys(outMsg("7", m, instagram())),
              json::parse(c.instagram ? c.instagram : c.messenger))
        << c.name << " (instagram)";
  }
}

TEST(MsgRecord, IdentityKeysAndSender) {
  Msg theirs = textMsg("mid.1", 1700000000, "hi");
  theirs.setSender("200");
  theirs.setSenderName("Lan");
  json r = outMsg("7", theirs, messenger());
  EXPECT_EQ(r["id"], "mid.1");
  EXPECT_EQ(r["out"], false);
  EXPECT_EQ(r["sender"], "Lan");
  EXPECT_EQ(r["sender_id"], "200");
  EXPECT_EQ(r["date"], 1700000000);
  EXPECT_EQ(r["chat_id"], "fb:7");
  EXPECT_EQ(r["service"], false);
  EXPECT_EQ(outMsg("7", theirs, instagram())["chat_id"], "ig:7");

  Msg system = kindMsg(kKindSystem, "Lan đã đổi tên nhóm");
  EXPECT_EQ(outMsg("7", system, messenger())["service"], true);

  // The own name is shown untouched, spaces included, unless it is nothing but white space. The
  // last case has a no-break space and an ideographic space, so a check for ASCII blanks alone
  // would let it through.
  struct Case {
    const char* ownName;
    const char* want;
  } own[] = {
      {"Chủ Nick", "Chủ Nick"},
      {" Lan ", " Lan "},  // shown as stored
      {"", "Bạn"},
      {" \t\u00a0\u3000", "Bạn"},
  };
  Msg mine = textMsg("m2", 1, "ok");
  mine.Out = true;
  // For an outgoing message the sender comes from the context, and the name stored with the
  // message is not used.
  mine.setSenderName("ignored");
  for (const auto& c : own) {
    ViewCtx v = messenger();
    v.ownName = c.ownName;
    EXPECT_EQ(outMsg("7", mine, v)["sender"], c.want) << c.ownName;
  }
}

TEST(ReactSummary, CountsDistinctEmojiMostFirst) {
  EXPECT_EQ(reactSummary({}), json::array());
  // An empty emoji is not a reaction: it is neither counted nor listed.
  EXPECT_EQ(reactSummary({{"1", ""}}), json::array());
  // User 1 comes first in the map with 😆, but ❤ has two votes and leads. In the next check 👍 has
  // three, 😮 two, and user 2's empty entry is skipped.
  EXPECT_EQ(reactSummary({{"1", "😆"}, {"2", "❤"}, {"3", "❤"}}),
            json::parse(R"([{"e":"❤","n":2},{"e":"😆","n":1}])"));
  EXPECT_EQ(reactSummary({{"1", "👍"}, {"2", ""}, {"3", "👍"}, {"4", "👍"}, {"5", "😮"}, {"6", "😮"}}),
            json::parse(R"([{"e":"👍","n":3},{"e":"😮","n":2}])"));

  Msg m = textMsg("m1", 1, "x");
  // Without reactions the key is left out of the record altogether; it is not an empty array as in
  // a "msg_react" event.
  EXPECT_FALSE(outMsg("7", m, messenger()).contains("reacts"));
  m.setReacts({{"1", "❤"}});
  EXPECT_EQ(outMsg("7", m, messenger())["reacts"], json::parse(R"([{"e":"❤","n":1}])"));
}

TEST(Dialog, RecordOfAChat) {
  Thread t;
  t.TID = "42";
  t.Name = "Nhóm bạn";
  t.Avatar = "https://av";
  t.Group = true;
  t.Unread = 3;
  t.Last = "xin chào";
  t.Date = 1700000000;
  t.Pending = true;
  // The chat has no messages yet, so last_out is false and "last" comes from the stored preview.
  EXPECT_EQ(dialog(t, messenger()), json::parse(R"({
      "id":"fb:42","app":"messenger","name":"Nhóm bạn","avatar":"https://av","cat":"group",
      "self":false,"muted":false,"unread":3,"read_out":0,"last":"xin chào","date":1700000000,
      "last_out":false,"e2ee":false,"pending":true})"));

  t.Msgs = {textMsg("a", 1), textMsg("b", 2)};
  t.Msgs.back().Out = true;
  EXPECT_EQ(dialog(t, messenger())["last_out"], true);
  // Swaps the two flags to show that only the last message counts, not whether some message in the
  // chat is outgoing.
  t.Msgs.front().Out = true;
  t.Msgs.back().Out = false;
  EXPECT_EQ(dialog(t, messenger())["last_out"], false);
}

// A list of chats is written as text; it must read exactly as the API writes the record.
TEST(Dialog, WrittenTextIsWhatTheApiWritesOfTheRecord) {
  // Covers markup, quotes with control characters, broken UTF-8, an emoji and an empty string. In
  // the broken one \xff can't occur in UTF-8, and \xc3 needs a continuation byte but is followed
  // by a bracket.
  for (const char* text :
       {"<b>Tom & Jerry</b>", "\"q\" \\ \n\t\x01", "hỏng\xff\xc3(", "😂 ok", ""}) {
    Thread t;
    t.TID = "42";
    t.Name = text;
    t.Last = text;
    t.Avatar = text;
    t.Date = 1700000000;
    std::string written;
    JsonWriter w(written);
    writeDialog(w, t, messenger());
    // Compares bytes and not parsed values, so key order, escapes and the handling of broken UTF-8
    // must agree. A key added to dialog() has to be added to writeDialog() at the same place, and
    // to the count below.
    EXPECT_EQ(written, dumpJSON(dialog(t, messenger()))) << text;
    // With the last argument false, bad input gives a discarded value instead of an exception, and
    // the next check can print the text.
    auto parsed = json::parse(written, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << written;
    EXPECT_EQ(parsed.size(), 14u);
  }
}

TEST(Dialog, PlaceholderNamesShowTheModesGenericUser) {
  // The name is trimmed before it is compared. "Người dùng Instagram" is kept as it stands in
  // Messenger mode, not swapped for that mode's own generic name.
  struct Case {
    const char* name;
    const char* messenger;
    const char* instagram;
  } cases[] = {
      {"", "Người dùng Messenger", "Người dùng Instagram"},
      {" Facebook User ", "Người dùng Messenger", "Người dùng Instagram"},
      {"Người dùng Instagram", "Người dùng Instagram", "Người dùng Instagram"},
      {"Lan", "Lan", "Lan"},
  };
  for (const auto& c : cases) {
    Thread t;
    t.TID = "1";
    t.Name = c.name;
    json fb = dialog(t, messenger());
    json ig = dialog(t, instagram());
    EXPECT_EQ(fb["name"], c.messenger) << c.name;
    EXPECT_EQ(ig["name"], c.instagram) << c.name;
    EXPECT_EQ(ig["id"], "ig:1");
    EXPECT_EQ(ig["app"], "instagram");
    EXPECT_EQ(fb["cat"], "personal");
  }
}

// A preview is built from the sender's name with a colon, for incoming group messages that have
// one, then a label for the media, then the trimmed text. Each part may be absent.
TEST(MsgEvent, PreviewRules) {
  struct Case {
    const char* name;
    bool group;
    std::function<Msg()> msg;
    const char* preview;
  } cases[] = {
      {"text", false, [] { return textMsg("m", 1, "chào"); }, "chào"},
      {"photo with caption", false,
       [] {
         Msg m = kindMsg(kKindPhoto, "đẹp \n");
         m.setPhoto("https://p");
         return m;
       },
       "[Ảnh] đẹp"},
      {"photo without caption", false,
       [] {
         Msg m = kindMsg(kKindPhoto);
         m.setPhoto("https://p");
         return m;
       },
       "[Ảnh]"},
      {"link with preview image", false,
       [] {
         Msg m = kindMsg(kKindLink, "Bài báo");
         // The image earns the photo label, not the kind: the same link without one, in the case
         // below, shows its title alone.
         m.setPhoto("https://l");
         return m;
       },
       "[Ảnh] Bài báo"},
      {"link without image", false, [] { return kindMsg(kKindLink, "Bài báo"); }, "Bài báo"},
      {"sticker", false,
       [] {
         // A sticker's preview is the label alone; its text is left out.
         Msg m = kindMsg(kKindSticker, "ignored");
         m.setPhoto("https://s");
         return m;
       },
       "[Nhãn dán]"},
      {"sticker without image", false, [] { return kindMsg(kKindSticker); }, "[Nhãn dán]"},
      {"video", false,
       [] {
         Msg m = kindMsg(kKindVideo, "clip");
         m.setVideo("https://v");
         return m;
       },
       "[Video] clip"},
      {"voice gets no prefix", false,
       [] {
         Msg m = kindMsg(kKindAudio);
         m.setAudio("https://a");
         return m;
       },
       ""},
      {"voice in a group", true,
       [] {
         // The sender's prefix is added although nothing follows it, so the preview ends in a
         // space after the colon.
         Msg m = kindMsg(kKindAudio);
         m.setAudio("https://a");
         m.setSenderName("Lan");
         return m;
       },
       "Lan: "},
      {"photo in a group", true,
       [] {
         Msg m = kindMsg(kKindPhoto);
         m.setPhoto("https://p");
         m.setSenderName("Lan");
         return m;
       },
       "Lan: [Ảnh]"},
      {"group message without sender name", true, [] { return textMsg("m", 1, "hi"); }, "hi"},
      {"own message in a group", true,
       [] {
         // The account's own messages get no name in front, even in a group and with a sender name
         // stored.
         Msg m = textMsg("m", 1, "hi");
         m.Out = true;
         m.setSenderName("Tôi");
         return m;
       },
       "hi"},
      {"unsent photo", false,
       [] {
         Msg m = kindMsg(kKindPhoto);
         m.setPhoto("https://p");
         m.Unsent = true;
         return m;
       },
       "Tin nhắn đã thu hồi"},
  };
  for (const auto& c : cases) {
    Thread t;
    t.TID = "9";
    t.Group = c.group;
    EXPECT_EQ(msgEvent(t, c.msg(), messenger())["preview"], c.preview) << c.name;
  }
}

TEST(MsgEvent, MessageRecordWithTheChatAndAccount) {
  Thread t;
  t.TID = "9";
  // "user" also counts as a placeholder, so chat_name shows the generic name for the mode.
  t.Name = "user";
  t.Avatar = "https://av";
  t.Group = true;
  Msg m = textMsg("m1", 5, "hi");
  json ev = msgEvent(t, m, instagram());
  json rec = outMsg("9", m, instagram());
  // Each key of the plain record must be in the event with the same value.
  for (const auto& [k, v] : rec.items()) EXPECT_EQ(ev[k], v) << k;
  EXPECT_EQ(ev["type"], "message");
  EXPECT_EQ(ev["app"], "instagram");
  EXPECT_EQ(ev["acc"], "acc1");
  EXPECT_EQ(ev["chat_name"], "Người dùng Instagram");
  EXPECT_EQ(ev["cat"], "group");
  EXPECT_EQ(ev["avatar"], "https://av");
  EXPECT_EQ(ev["chat_id"], "ig:9");
  // The seven extra keys are type, app, acc, chat_name, cat, avatar and preview.
  EXPECT_EQ(ev.size(), rec.size() + 7);
}

class Listings : public ::testing::Test {
 protected:
  test::ManualScheduler sched;
  test::StoreDir dir;
  // Comes after the scheduler and directory, which its initializer uses and which must outlive it
  // in the fixture.
  std::shared_ptr<Store> st = OpenStore(dir.path(), sched);
};

// Sorts the values, so a comparison says which contacts were found and nothing about their order.
std::vector<std::string> values(const json& list, const char* key) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r[key].get<std::string>());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(Listings, ContactsMatchFoldedNames) {
  // Held for the whole test, both for the direct writes to Contacts and across the calls to
  // contacts(), which therefore must not lock the mutex themselves.
  MutexLock l(st->mu);
  st->Contacts = {
      {"1", {"Nguyễn Đức Anh", "https://a"}},
      {"2", {"DUC Tran", ""}},
      {"3", {"Facebook User", ""}},  // placeholder
      {"4", {"", ""}},
      {"100", {"Đức (me)", ""}},  // the account's own user
      {"5", {"Lan", ""}},
  };
  // Case, accents and the stroke of Đ are folded on both sides. A query needs two characters, and
  // Đ is one although it takes two bytes. "n " matches inside "Nguyễn Đức" but not "Tran" or
  // "Lan", which end in n with no space after it.
  struct Case {
    const char* query;
    std::vector<std::string> ids;
  } cases[] = {
      {"duc", {"fb:1", "fb:2"}},
      {"ĐỨC", {"fb:1", "fb:2"}},
      {"d", {}},  // one character
      {"Đ", {}},
      {"n ", {"fb:1"}},  // white space counts
      {"user", {}},
      {"xyz", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(values(contacts(*st, c.query, messenger()), "chat_id"), c.ids) << c.query;
  }
  json anh = contacts(*st, "anh", instagram());
  ASSERT_EQ(anh.size(), 1u);
  EXPECT_EQ(anh[0], json::parse(R"({"chat_id":"ig:1","name":"Nguyễn Đức Anh",
      "avatar":"https://a","cat":"personal","sub":"Danh bạ Messenger"})"));

  ViewCtx noUID = messenger();
  // With no own id nothing is held back, so "Đức (me)" joins the two earlier matches.
  noUID.ownUID.clear();
  EXPECT_EQ(contacts(*st, "duc", noUID).size(), 3u);

  // Fifty names that fold to "ban" followed by a number, more than the list may return.
  for (int i = 0; i < 50; ++i)
    st->Contacts["u" + std::to_string(i)] = {"Bạn " + std::to_string(i), ""};
  EXPECT_EQ(contacts(*st, "ban", messenger()).size(), kContactHits);
}

TEST_F(Listings, SearchFindsFoldedTextNewestFirst) {
  MutexLock l(st->mu);
  Thread& a = st->thread("1");
  a.Name = "Lan";
  a.Msgs = {textMsg("a1", 10, "Hẹn gặp ở Đà Nẵng"), textMsg("a2", 30, "da nang nhé")};
  Thread& g = st->thread("2");
  g.Group = true;
  // The photo has no text and, at date 40, is newer than the other messages. It would come up for
  // "ảnh" if the label shown for photos were searched.
  g.Msgs = {textMsg("g1", 20, "ĐÀ NẴNG mưa"), kindMsg(kKindPhoto)};
  g.Msgs.back().setId("g2");
  g.Msgs.back().Date = 40;
  g.Msgs[0].Out = true;

  json hits = search(*st, "da nang", messenger());
  // Hits from both chats are merged by message date: 30, 20, 10. The text is returned as written,
  // with its accents, and not in the folded form that was compared.
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0], json::parse(R"({"chat_id":"fb:1","app":"messenger","name":"Lan",
      "text":"da nang nhé","date":30,"out":false,"cat":"personal"})"));
  EXPECT_EQ(hits[1]["date"], 20);
  EXPECT_EQ(hits[1]["name"], "Người dùng Messenger");
  EXPECT_EQ(hits[1]["cat"], "group");
  EXPECT_EQ(hits[1]["out"], true);
  EXPECT_EQ(hits[2]["text"], "Hẹn gặp ở Đà Nẵng");

  EXPECT_EQ(search(*st, "n", messenger()), json::array());
  EXPECT_EQ(search(*st, "ảnh", messenger()), json::array());  // placeholders are not searched
  EXPECT_EQ(search(*st, "mưa", instagram())[0]["chat_id"], "ig:2");
}

TEST_F(Listings, SearchKeepsTheNewest40AndCutsLongText) {
  MutexLock l(st->mu);
  Thread& t = st->thread("1");
  for (int i = 0; i < 60; ++i) t.Msgs.push_back(textMsg("m" + std::to_string(i), i, "tìm"));
  // This prefix is 4 characters in 5 bytes, and each ố takes 3 bytes.
  std::string longText = "tìm ";
  for (int i = 0; i < 400; ++i) longText += "ố";
  st->thread("2").Msgs = {textMsg("long", 1000, longText)};
  // A chat's date need not be its newest message's: neither may hide a newer hit.
  Thread& busy = st->thread("3");
  // The chat's date is the latest of all, but its only match is from date 3, too old for the list.
  // Chat 4 has no date set and holds the newest match. Choosing or skipping chats by their own
  // date would get both wrong.
  busy.Date = 5000;
  busy.Msgs = {textMsg("b1", 3, "tìm"), textMsg("b2", 4, "khác")};
  st->thread("4").Msgs = {textMsg("newest", 2000, "tim")};

  json hits = search(*st, "TIM", messenger());
  ASSERT_EQ(hits.size(), kSearchHits);
  EXPECT_EQ(hits[0]["date"], 2000);
  EXPECT_EQ(hits[1]["date"], 1000);
  EXPECT_EQ(hits[2]["date"], 59);
  // After 2000 and 1000 the dates run down from 59 at index 2, so index 39 holds 61 - 39 = 22.
  EXPECT_EQ(hits[39]["date"], 22);
  // The cut counts characters: the 4 of the prefix and 296 times ố make 300, which is 5 + 888 =
  // 893 bytes.
  EXPECT_EQ(search(*st, "oo", messenger())[0]["text"], longText.substr(0, 5 + 296 * 3));
}

TEST_F(Listings, PageMsgsEndsBeforeTheGivenMessage) {
  MutexLock l(st->mu);
  Thread& t = st->thread("secure");
  for (int i = 1; i <= 20; ++i) t.Msgs.push_back(textMsg("m" + std::to_string(i), i));
  st->Hybrid["555"] = "secure";
  // An empty "before" ends the page at the newest message. isShort means that fewer messages than
  // the limit were found: 9 of 40 is short, while 20 of 20 is not, even though nothing older is
  // left. An unknown message gives an empty short page, but an unknown chat gives an empty page
  // that is not marked short.
  struct Case {
    const char* tid;
    size_t limit;
    const char* before;
    int first, last;  // ids expected, 0 for none
    bool isShort;
  } cases[] = {
      {"secure", 40, "m10", 1, 9, true}, {"secure", 5, "", 16, 20, false},
      {"secure", 5, "m10", 5, 9, false}, {"secure", 20, "", 1, 20, false},
      {"secure", 40, "", 1, 20, true},   {"secure", 3, "m1", 0, 0, true},
      {"secure", 3, "nope", 0, 0, true}, {"555", 2, "", 19, 20, false},  // through the hybrid map
      {"404", 40, "", 0, 0, false},
  };
  for (const auto& c : cases) {
    MsgPage p = pageMsgs(*st, c.tid, c.limit, c.before);
    std::vector<std::string> got, want;
    for (const Msg& m : p.msgs) got.push_back(std::string(m.id()));
    // The test of c.first is needed for the cases with none expected: 0 to 0 would otherwise run
    // once and ask for "m0".
    for (int i = c.first; c.first && i <= c.last; ++i) want.push_back("m" + std::to_string(i));
    EXPECT_EQ(got, want) << c.tid << " " << c.limit << " " << c.before;
    EXPECT_EQ(p.isShort, c.isShort) << c.tid << " " << c.limit << " " << c.before;
  }
}

}  // namespace
}  // namespace mx
