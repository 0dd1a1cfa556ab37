// Chat keys of each mode: the thread id comes back as it stands; anything else is refused with
// the same user-facing error.
#include "host/chat_key.h"

#include <gtest/gtest.h>

namespace mx {
namespace {

// Compared in full with the refusal's text, so a change to the user-facing message fails each
// refused row.
constexpr const char* kInvalid = "Mã cuộc trò chuyện không hợp lệ";

struct Case {
  std::string_view key;
  const char* want;  // the thread id, or null when the key is refused
};

// The ASSERT_ macros return from this helper, so the first row with the wrong outcome skips the
// rest of its table, while a wrong text is reported and the loop goes on.
void expectParsed(const Mode& mode, std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("key \"") + std::string(c.key) + "\"");
    const Result<std::string> got = parseKey(c.key, mode);
    if (c.want == nullptr) {
      // Has to stop on an unexpected success, because the next line reads an error that only a
      // refused key has.
      ASSERT_FALSE(got.ok()) << *got;
      EXPECT_EQ(got.error().text(), kInvalid);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// One exact, lower-case prefix is taken off and the rest is the id: "fb:fb:1" gives "fb:1". An
// empty rest is refused.
TEST(ParseKey, MessengerMode) {
  expectParsed(Mode{.instagram = false, .igMedia = {}}, {
                                             {"fb:100012345678901", "100012345678901"},
                                             {"fb:7", "7"},
                                             // Taken unchanged: no number check, no trimming.
                                             {"fb:not-a-number", "not-a-number"},
                                             {"fb: 12 ", " 12 "},
                                             {"fb:fb:1", "fb:1"},
                                             {"fb:", nullptr},
                                             {"fb", nullptr},
                                             {"", nullptr},
                                             {"ig:100012345678901", nullptr},
                                             {"FB:1", nullptr},
                                             {"100012345678901", nullptr},
                                             {" fb:1", nullptr},
                                             {"fb1234", nullptr},
                                         });
}

// The other mode's prefix is refused even with a good id. The 24-digit id does not fit in 64 bits,
// so it survives only as text.
TEST(ParseKey, InstagramMode) {
  expectParsed(Mode{.instagram = true, .igMedia = {}},
               {
                   {"ig:340282366841710300949128", "340282366841710300949128"},
                   {"ig:x", "x"},
                   {"ig:", nullptr},
                   {"fb:340282366841710300949128", nullptr},
                   {"IG:1", nullptr},
                   {"i", nullptr},
               });
}

}  // namespace
}  // namespace mx
