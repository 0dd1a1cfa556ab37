// Preview texts, placeholder names and the compact string the messages are made of.
#include <gtest/gtest.h>

#include <sstream>

#include "base/fold.h"
#include "store/store.h"

namespace mx {
namespace {

TEST(Preview, FirstRuleThatApplies) {
  struct Case {
    const char* text;
    std::string_view kind;
    bool unsent;
    std::string_view want;
  } cases[] = {
      {"hello", "", false, "hello"},
      {"caption", kKindPhoto, false, "caption"},
      {"", kKindPhoto, false, kPreviewPhoto},
      {"", kKindVideo, false, kPreviewVideo},
      {"", kKindAudio, false, kPreviewAudio},
      {"", kKindFile, false, kPreviewFile},
      {"", kKindSticker, false, kPreviewSticker},
      {"", kKindLink, false, kPreviewLink},
      {"", kKindSystem, false, ""},
      {"", "", false, ""},
      {"", "unknown", false, ""},
      {"text", kKindSticker, true, kUnsentText},
      {"", "", true, kUnsentText},
  };
  for (const auto& c : cases) {
    Msg m;
    m.setText(c.text);
    m.setKind(c.kind);
    m.Unsent = c.unsent;
    EXPECT_EQ(preview(m), c.want) << c.text << "/" << c.kind << "/" << c.unsent;
  }
}

TEST(BadName, PlaceholdersInAnyCaseAndSpacing) {
  struct Case {
    const char* name;
    bool bad;
  } cases[] = {
      {"", true},
      {"   ", true},
      {"User", true},
      {"USERNAME", true},
      {"  Facebook User\t", true},
      {"messenger user", true},
      {"\u00a0Người Dùng Facebook\n", true},
      {"NGƯỜI DÙNG MESSENGER", true},
      {"Người dùng Instagram", false},
      {"Facebook User Nguyễn", false},
      {"my user", false},
      {"facebook  user", false},
      {"facebook\tuser", false},
      {"facebook\u00a0user", false},
      {"Lan", false},
      // Longer than any placeholder only because of the white space around it.
      {"\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\tNgười dùng Messenger                    ", true},
      {"Người dùng Messengerr", false},
      {"USER\xff", false},  // an invalid byte is kept, so it never matches
      {"\xffuser", false},
  };
  for (const auto& c : cases) EXPECT_EQ(badName(c.name), c.bad) << "'" << c.name << "'";
}

// Every field of a message reads back what was set, whatever else is set, and copies, moves
// and partial updates keep the others.
TEST(MsgFields, EachFieldReadsBackWhatWasSet) {
  const std::string longText(300, 'x');
  const std::string huge(70000, 'y');  // lengths past two bytes of the length list
  const struct {
    Msg::Field field;
    std::string value;
  } cases[] = {
      {Msg::kID, "mid.$cAAA1"},  {Msg::kText, "Xin chào"}, {Msg::kSender, "100004000000001"},
      {Msg::kSenderName, "Lan"}, {Msg::kPhoto, longText},  {Msg::kVideo, huge},
      {Msg::kAudio, "a"},        {Msg::kKind, "photo"},    {Msg::kReplyTo, "mid.0"},
      {Msg::kGone, "unsent"},
  };
  Msg m;
  for (const auto& c : cases) EXPECT_EQ(m.field(c.field), "");
  for (const auto& c : cases) m.set(c.field, c.value);
  for (const auto& c : cases) EXPECT_EQ(m.field(c.field), c.value) << int(c.field);
  EXPECT_FALSE(m.hasMedia());
  EXPECT_FALSE(m.hasReacts());

  m.setReacts({{"7", "❤"}, {"9", "😆"}});
  const WAMedia ref{"image", "", std::string("\0\1", 2)};
  m.setMedia(&ref);
  Msg copy = m;
  Msg moved = std::move(copy);
  for (const Msg* x : {&m, &moved}) {
    for (const auto& c : cases) EXPECT_EQ(x->field(c.field), c.value) << int(c.field);
    EXPECT_EQ(x->reacts(), (Reacts{{"7", "❤"}, {"9", "😆"}}));
    ASSERT_TRUE(x->media());
    EXPECT_EQ(x->media()->Integral, ref.Integral);
  }

  // Emptying fields one by one, and setting one from a part of itself.
  m.setText(m.text().substr(4));
  EXPECT_EQ(m.text(), "chào");
  m.setReact("7", "");
  EXPECT_EQ(m.reacts(), (Reacts{{"9", "😆"}}));
  m.setMedia(nullptr);
  EXPECT_FALSE(m.media());
  for (const auto& c : cases) m.set(c.field, "");
  m.setReacts({});
  for (const auto& c : cases) EXPECT_EQ(m.field(c.field), "");
  EXPECT_FALSE(m.hasContent());

  // A media reference with nothing in it is still one.
  const WAMedia empty;
  m.setMedia(&empty);
  EXPECT_TRUE(m.hasMedia());
  EXPECT_TRUE(m.hasContent());
  m = moved;
  EXPECT_EQ(m.video(), huge);
}

}  // namespace
}  // namespace mx
