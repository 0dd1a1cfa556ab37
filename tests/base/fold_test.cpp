// Accent folding and the UTF-8 helpers, including input that is not valid UTF-8.
#include "base/fold.h"

#include <gtest/gtest.h>
#include <utf8proc.h>

#include <cstdlib>
#include <string>

namespace mx {
namespace {

TEST(FoldVN, LowerCaseWithoutAccents) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"Hello World 123", "hello world 123"},
      {"Nguyễn Văn Đức", "nguyen van duc"},
      {"ĐẶNG đỗ", "dang do"},
      {"Tiếng Việt có dấu: ả ã ạ ặ ẫ ơ ư ỡ", "tieng viet co dau: a a a a a o u o"},
      {"e\u0301", "e"},              // already decomposed: the mark goes
      {"Ç ñ Ö", "c n o"},            // other Latin accents are marks too
      {"ø ß Ł", "ø ß ł"},            // letters without a decomposition stay
      {"x\u0483y", "x\u0483y"},      // a combining mark outside the range stays
      {"Ωμέγα", "ωμεγα"},            // Greek tonos decomposes to U+0301
      {"한", "\u1112\u1161\u11ab"},  // Hangul decomposes into its jamo
      {"😀 Emoji", "😀 emoji"},
      {std::string("a\0B", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(foldVN(c.in), c.want) << c.in;
}

// Precomposed letters are folded through a table; their decomposed forms take the general
// path. Both must agree for every letter, also with a mark from outside the range after it.
TEST(FoldVN, PrecomposedAndDecomposedLettersFoldAlike) {
  auto encode = [](utf8proc_int32_t c) {
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t n = utf8proc_encode_char(c, buf);
    return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  };
  for (utf8proc_int32_t c = 0xC0; c < 0x1F00; ++c) {
    if (c == 0x250) c = 0x1E00;
    std::string composed = encode(c) + "\u0483";
    utf8proc_uint8_t* nfd =
        utf8proc_NFD(reinterpret_cast<const utf8proc_uint8_t*>(composed.c_str()));
    ASSERT_NE(nfd, nullptr);
    std::string decomposed(reinterpret_cast<const char*>(nfd));
    std::free(nfd);
    EXPECT_EQ(foldVN(composed), foldVN(decomposed)) << std::hex << c;
  }
  EXPECT_EQ(foldVN("Ễ\u0483"), "e\u0483");
}

TEST(FoldVN, InvalidBytesPassThroughUnchanged) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"\xff", "\xff"},
      {"Ă\xc3", "a\xc3"},       // truncated sequence at the end
      {"\xc3\x28Ê", "\xc3(e"},  // bad continuation byte
      {"\xed\xa0\x80Đ",
       "\xed\xa0\x80"
       "d"},  // encoded surrogate
      {"\xf8\x88\x80\x80\x80X", "\xf8\x88\x80\x80\x80x"},
      {"\xe1\xba", "\xe1\xba"},
  };
  for (const auto& c : cases) EXPECT_EQ(foldVN(c.in), c.want);
  std::string noise;
  for (int i = 0; i < 4096; ++i) noise += static_cast<char>((i * 131 + 7) & 0xff);
  EXPECT_FALSE(foldVN(noise).empty());
}

// ASCII is folded eight bytes at a time where it can be: every ASCII byte, at every offset from
// the start and next to other text, folds as it does alone.
TEST(FoldVN, AsciiFoldsByteForByteAtAnyOffset) {
  std::string ascii, want;
  for (int c = 0; c < 128; ++c) {
    ascii += static_cast<char>(c);
    want += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  for (size_t lead = 0; lead < 9; ++lead) {
    EXPECT_EQ(foldVN(std::string(lead, 'Q') + ascii + "Ắ"), std::string(lead, 'q') + want + "a");
    EXPECT_EQ(foldVN("Đ" + ascii.substr(lead)), "d" + want.substr(lead));
  }
}

TEST(FoldVN, AppendKeepsWhatIsThere) {
  std::string out = "x|";
  appendFoldVN(out, "ĐÀ");
  EXPECT_EQ(out, "x|da");
}

TEST(Utf8Helpers, CountAndCutByCharacter) {
  struct Case {
    std::string in;
    size_t count;
    size_t cut;
    std::string first;
  } cases[] = {
      {"", 0, 3, ""},
      {"abc", 3, 2, "ab"},
      {"Đức", 3, 2, "Đứ"},
      {"😀😀", 2, 1, "😀"},
      {"a\xffz", 3, 2, "a\xff"},  // an invalid byte counts as one character
      {"ab\xe1\xba", 4, 3, "ab\xe1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(countChars(c.in), c.count) << c.in;
    EXPECT_EQ(firstChars(c.in, c.cut), c.first) << c.in;
  }
}

TEST(Utf8Helpers, CutByBytesOnACharacterBoundary) {
  struct Case {
    std::string in;
    size_t bytes;
    std::string want;
  } cases[] = {
      {"", 4, ""},
      {"abc", 3, "abc"},
      {"abcd", 3, "abc"},
      {"abc", 0, ""},
      {"aĐ", 2, "a"},  // Đ is two bytes
      {"aĐ", 3, "aĐ"},
      {"a😀z", 2, "a"},  // the cut falls after the first of four bytes
      {"a😀z", 4, "a"},  // ... after the third
      {"a😀z", 5, "a😀"},
      {"a\x80\x80\x80\x80z", 3, "a\x80\x80"},  // stray continuation bytes are characters
      {"ab\xe1\xba", 3, "ab\xe1"},             // a sequence cut short already
      {"\xff\xfe", 1, "\xff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(firstBytes(c.in, c.bytes), c.want) << c.in << " " << c.bytes;
  }
}

TEST(Utf8Helpers, TrimUnicodeSpace) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {" a b ", "a b"},
      {"\u00a0\u3000Lan\u2009\n", "Lan"},
      {"\t[Ảnh] ", "[Ảnh]"},
      {"x\xff ", "x\xff"},
      {"\xa0", "\xa0"},  // a lone continuation byte is not a space
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << c.in;
  EXPECT_TRUE(isBlank(" \u2003"));
  EXPECT_FALSE(isBlank(" . "));
}

TEST(DecimalOrZero, OnlyWholeDecimalNumbers) {
  const std::pair<const char*, int64_t> cases[] = {
      {"12", 12}, {"-3", -3}, {"9223372036854775807", INT64_MAX}, {"", 0}, {"+1", 0},
      {"1x", 0},  {" 1", 0},  {"9223372036854775808", 0},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(decimalOrZero(text), want) << text;
}

}  // namespace
}  // namespace mx
