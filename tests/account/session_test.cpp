/*
 * Checks how a session is made from pasted cookies, judged usable and kept as JSON text.
 * ParseCookies turns header text or a JSON object into a cookie table, hasSessionCookies decides
 * whether that table is enough for the chosen mode, and encodeSession and decodeSession carry the
 * whole Session to text and back. The tests work on values in memory and share nothing, so their
 * order doesn't matter.
 */
#include "account/session.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace mx {
namespace {

using nlohmann::json;

TEST(ParseCookies, HeaderTextAndObjects) {
  struct Case {
    const char* name;
    json input;
    CookieTable want;
  };
  // Text is split at ";" and each piece at its first "=", so "xs=12:abc=def" gives the value
  // "12:abc=def". An empty value is kept ("datr="), an empty name is not ("=x"). In an object,
  // values that aren't strings are dropped.
  const Case cases[] = {
      {"header text",
       "c_user=100012345; xs=12:abc=def; datr=",
       {{"c_user", "100012345"}, {"xs", "12:abc=def"}, {"datr", ""}}},
      {"blanks trimmed, later name wins", "  a = 1 ;a=2;;  b=x y  ", {{"a", "2"}, {"b", "x y"}}},
      {"only separators", " ; ;;  ", {}},
      {"pieces without a name or '='", "=x; =; novalue; ;", {}},
      {"object keeps strings untrimmed",
       json{{"xs", " v "}, {"c_user", 1}, {"n", nullptr}},
       {{"xs", " v "}}},
      {"null", nullptr, {}},
      {"number", 5, {}},
      {"list", json::array({"a=b"}), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseCookies(c.input), c.want) << c.name;
}

TEST(ParseCookies, PastedHeaderMakesAMessengerSession) {
  Session s;
  s.Cookies = ParseCookies("c_user=100012345; xs=12:abc=def; datr=");
  EXPECT_TRUE(hasSessionCookies(s, false));
  EXPECT_FALSE(hasSessionCookies(s, true));
}

TEST(HasSession, RequiresBothCookiesNonEmptyPerMode) {
  struct Case {
    std::optional<CookieTable> cookies;
    bool instagram;
    bool want;
  };
  // Cookies that would do for one mode count for nothing in the other, and an unset table is
  // simply no session.
  const Case cases[] = {
      {CookieTable{{"xs", "a"}, {"c_user", "1"}}, false, true},
      {CookieTable{{"xs", ""}, {"c_user", "1"}}, false, false},
      {CookieTable{{"c_user", "1"}}, false, false},
      {std::nullopt, false, false},
      {CookieTable{{"sessionid", "s"}, {"ds_user_id", "9"}}, true, true},
      {CookieTable{{"sessionid", "s"}, {"ds_user_id", "9"}}, false, false},
      {CookieTable{{"xs", "a"}, {"c_user", "1"}}, true, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    Session s;
    s.Cookies = cases[i].cookies;
    EXPECT_EQ(hasSessionCookies(s, cases[i].instagram), cases[i].want) << "case " << i;
  }
}

TEST(SessionFile, ExactBytes) {
  Session s;
  s.Cookies = CookieTable{{"xs", "v<&>"}, {"c_user", "42"}, {"Ab", "1"}};
  s.UID = 42;
  s.Name = "Nguyễn Văn A";
  s.Avatar = "https://x/a.jpg";
  s.WADeviceID = 7;
  // Cookies come out in byte order, so "Ab" precedes "c_user", while the other keys keep a fixed
  // order. Markup characters are escaped but Vietnamese letters are not. An empty Platform leaves
  // its key out.
  EXPECT_EQ(encodeSession(s),
            R"({"cookies":{"Ab":"1","c_user":"42","xs":"v\u003c\u0026\u003e"},"uid":42,)"
            R"("name":"Nguyễn Văn A","avatar":"https://x/a.jpg","wa_device_id":7})");
  s.Platform = "facebook";
  // Unset cookies are written as null; the key stays.
  s.Cookies.reset();
  EXPECT_EQ(encodeSession(s),
            R"({"cookies":null,"uid":42,"name":"Nguyễn Văn A","avatar":"https://x/a.jpg",)"
            R"("wa_device_id":7,"platform":"facebook"})");
}

TEST(SessionFile, RoundTrip) {
  Session s;
  s.Cookies = CookieTable{{"sessionid", "abc"}, {"ds_user_id", "1"}};
  s.UID = -5;
  s.Name = "n";
  // The largest value that fits 16 bits.
  s.WADeviceID = 65535;
  s.Platform = "facebook";
  Session back = decodeSession(encodeSession(s));
  EXPECT_EQ(back.Cookies, s.Cookies);
  EXPECT_EQ(back.UID, s.UID);
  EXPECT_EQ(back.Name, s.Name);
  EXPECT_EQ(back.WADeviceID, s.WADeviceID);
  EXPECT_EQ(back.Platform, s.Platform);
}

TEST(SessionFile, ToleratesDamage) {
  std::string full = R"({"cookies":{"xs":"a","c_user":"1"},"uid":1,"name":"N","avatar":"",)"
                     R"("wa_device_id":3})";
  // Cut off anywhere: an empty session.
  for (size_t n : {size_t(0), size_t(1), size_t(20), full.size() - 1}) {
    // The longest cut lacks only the closing brace, and still no field before it is kept.
    Session s = decodeSession(full.substr(0, n));
    EXPECT_FALSE(s.Cookies.has_value()) << n;
    EXPECT_EQ(s.UID, 0) << n;
  }
  // Wrong types: that field stays empty, the rest is taken.
  Session s = decodeSession(R"({"cookies":{"xs":"a","c_user":1},"uid":"12","name":5,"avatar":"av",)"
                            R"("wa_device_id":70000,"platform":"facebook"})");
  // Damage inside the cookies costs only the bad entry: the numeric c_user goes, xs stays.
  EXPECT_EQ(s.Cookies, (CookieTable{{"xs", "a"}}));
  EXPECT_EQ(s.UID, 0);
  EXPECT_EQ(s.Name, "");
  EXPECT_EQ(s.Avatar, "av");
  // 70000 doesn't fit 16 bits; it must become 0, not wrap round to 4464.
  EXPECT_EQ(s.WADeviceID, 0);
  EXPECT_EQ(s.Platform, "facebook");
  // Valid JSON can be unusable too: a list has no fields, and 1.5 must not be cut down to 1.
  EXPECT_EQ(decodeSession("[1,2]").UID, 0);
  EXPECT_EQ(decodeSession(R"({"uid":1.5})").UID, 0);
}

}  // namespace
}  // namespace mx
