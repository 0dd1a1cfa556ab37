// The cookies a user pastes at login, as text ("a=b; c=d") or as a JSON object: whatever the
// input, the Cookie header made of them carries no byte that could split it.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "account/session.h"
#include "clients/messenger.h"
#include "tests/fuzz/support/fuzz_support.h"

namespace {

void check(const mx::CookieTable& table) {
  using mx::fuzz::broken;
  for (bool instagram : {false, true}) {
    for (const char* platform : {"", "facebook"}) {
      const mx::CookieSet set = mx::makeCookies(table, platform, instagram);
      const std::string header = set.header();
      for (unsigned char c : header) {
        if (c < 0x20 || c == 0x7f) broken("a control byte in the Cookie header", header);
      }
      for (const auto& name : set.missing()) {
        if (set.has(name)) broken("a cookie both present and missing", name);
      }
      for (const auto& [name, value] : mx::cleanCookies(set.values)) {
        if (!mx::cookieTextClean(name) || !mx::cookieTextClean(value))
          broken("cleanCookies kept an unclean cookie", name);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(mx::fuzz::asText(data, size));
  check(mx::ParseCookies(nlohmann::json(text)));  // invalid UTF-8 is fine: nothing dumps it
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_discarded()) check(mx::ParseCookies(parsed));
  return 0;
}
