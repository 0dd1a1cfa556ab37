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
    m.Text = c.text;
    m.Kind = c.kind;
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

TEST(CompactString, InlineAndHeapValuesBehaveAlike) {
  for (size_t n : {0, 1, 14, 15, 16, 17, 200}) {
    std::string s(n, 'x');
    if (n) s.back() = 'y';
    CompactString a = s;
    EXPECT_EQ(a.size(), n);
    EXPECT_EQ(a, s);
    EXPECT_EQ(a.empty(), n == 0);
    CompactString b = a;  // copy
    EXPECT_EQ(b, a);
    CompactString c = std::move(b);
    EXPECT_EQ(c, s);
    EXPECT_TRUE(b.empty());  // NOLINT: a moved-from value is empty
    const CompactString& self = c;
    c = self;  // self-assignment
    EXPECT_EQ(c, s);
    c = c.view().substr(n / 2);  // assignment from a part of itself
    EXPECT_EQ(c, s.substr(n / 2));
    std::ostringstream os;
    os << a;
    EXPECT_EQ(os.str(), s);
  }
  // Long values differ at the start, the end, in length, or not at all; also after being
  // reassigned (the kept copy of the last bytes must follow the value).
  const std::string id = "mid.$gAAAAAAAAAAAAAAAAAAAAAAAAAAA1";
  CompactString heap = "mid.$gAAAAAAAAAAAAAAAAAAAAAAAAAAA9";
  heap = id;
  const std::pair<std::string, bool> against[] = {
      {id, true},
      {"Xid.$gAAAAAAAAAAAAAAAAAAAAAAAAAAA1", false},
      {"mid.$gAAAAAAAAAAAAAAAAAAAAAAAAAAA2", false},
      {"mid.$gAAAAAAAAAAAAAAAAAAAAAAAAAA1", false},
      {id + "1", false},
      {"", false},
  };
  for (const auto& [other, same] : against) EXPECT_EQ(heap == other, same) << other;
  CompactString x = "abc";
  EXPECT_TRUE(std::string("abc") == x);
  EXPECT_TRUE(x != "abd");
  EXPECT_TRUE(x < "abd");
  EXPECT_TRUE(x.starts_with("ab"));
  x.clear();
  EXPECT_EQ(x, "");
}

TEST(MsgText, KeepsItsFoldInStepWithTheText) {
  const struct {
    std::string text, folded;
  } cases[] = {
      {"", ""},
      {"ok haha", "ok haha"},
      {"Đà Nẵng", "da nang"},
      {"Trời đẹp quá, gặp nhau lúc mấy giờ nhé? 😂", "troi dep qua, gap nhau luc may gio nhe? 😂"},
      {"MUA\xff", "mua\xff"},  // an invalid byte is kept as it is
  };
  MsgText t = "Xin chào";
  for (const auto& c : cases) {
    t = c.text;
    EXPECT_EQ(t, c.text);
    EXPECT_EQ(t.folded(), c.folded) << c.text;
    MsgText copy = t;
    MsgText moved = std::move(copy);
    EXPECT_EQ(moved.folded(), c.folded);
    t = t.view().substr(t.size() / 2);  // from a part of itself
    EXPECT_EQ(t.folded(), foldVN(c.text.substr(c.text.size() / 2))) << c.text;
  }
}

}  // namespace
}  // namespace mx
