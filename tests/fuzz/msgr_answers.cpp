// What the Messenger side of mxsandbox answers, as the sandbox client reads it: an answer with
// its status (the first byte picks one), the service error objects, the inbox page's user, sync
// tables, upload answers and renewed cookies. Nothing may throw; a table either decodes whole or not at all.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "clients/sandbox/codec.h"
#include "tests/fuzz/support/fuzz_support.h"

namespace {

constexpr long kStatuses[] = {200, 400, 401, 403, 404, 409, 429, 500, 502, 503};

void readAnswer(const nlohmann::json& j) {
  using namespace mx::sandbox;
  if (!j.is_object()) mx::fuzz::broken("an answer that is no object");
  for (const char* key : {"user", "table", "error"}) {
    auto it = j.find(key);
    if (it == j.end()) continue;
    if (std::string_view(key) == "user") (void)decodeUser(*it);
    if (std::string_view(key) == "table") (void)decodeTable(*it);
    if (std::string_view(key) == "error") (void)serviceError(*it);
  }
  (void)decodeTable(j);
  (void)decodeUpload(j);
  // Renewed cookies go into the Cookie header of every later request: none may split it.
  for (auto rule : {CookieRenewal::kClean, CookieRenewal::kHeaderSafe}) {
    mx::CookieSet cookies;
    cookies.values = {{"c_user", "100001"}, {"xs", "x"}};
    renewCookies(j, cookies, rule);
    for (unsigned char c : cookies.header()) {
      if (c < 0x20 || c == 0x7f) mx::fuzz::broken("renewed cookies split the Cookie header");
    }
    if (rule == CookieRenewal::kHeaderSafe) {
      for (const auto& [name, value] : cookies.values) {
        if (name.empty() || value.empty() || value.find(';') != std::string::npos)
          mx::fuzz::broken("a renewed cookie the header can't carry", name);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const long status = kStatuses[data[0] % std::size(kStatuses)];
  const bool registration = data[0] & 0x80;
  const std::string_view body = mx::fuzz::asText(data + 1, size - 1);
  auto a = mx::sandbox::decodeAnswer(status, body, registration);
  if (a.ok()) {
    if (status != 200) mx::fuzz::broken("a refusal read as an answer");
    readAnswer(*a);
  } else if (a.error().text().empty()) {
    mx::fuzz::broken("an error without a text");
  }
  return 0;
}
