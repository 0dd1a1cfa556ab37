// A request as the routes read it, below the HTTP parser: the target's path and query
// (percent-decoding), the account it selects, a chat key of either mode, the JSON body through
// both of its parsers and a send's Base64 file. Input: the target, a newline, the body.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "base/base64.h"
#include "base/http_server.h"
#include "base/json.h"
#include "host/api.h"
#include "host/bridge.h"
#include "host/chat_key.h"
#include "messenger/media_in.h"
#include "tests/fuzz/support/fuzz_support.h"

namespace {

using mx::fuzz::broken;

void checkKey(const std::string& key) {
  for (bool instagram : {false, true}) {
    mx::Mode mode;
    mode.instagram = instagram;
    auto tid = mx::parseKey(key, mode);
    if (tid && (tid->empty() || key != std::string(mode.keyPrefix()) + *tid))
      broken("a chat key gave another thread id", key);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = mx::fuzz::asText(data, size);
  const size_t nl = input.find('\n');
  const std::string_view target = input.substr(0, nl);
  const std::string_view raw = nl == std::string_view::npos ? "" : input.substr(nl + 1);

  mx::http::Request req;
  mx::http::parseTarget(target, req);
  mx::ApiRequest api;
  api.path = req.path;
  api.query = req.query;
  api.body = mx::decodeBody(raw, false);
  if (!api.body.is_object()) broken("a body that is no object");

  // The general parser reads the same value wherever the fast one succeeded.
  auto general = nlohmann::json::parse(raw, nullptr, false);
  if (!general.is_discarded() && general.is_object() && !api.body.empty() && general != api.body)
    broken("the two body parsers read different values", std::string(raw));
  // What the service writes of a body parses back to it.
  const std::string dumped = mx::dumpJSON(api.body);
  auto back = nlohmann::json::parse(dumped, nullptr, false);
  if (back.is_discarded() || back != api.body) broken("a body does not survive dumpJSON", dumped);

  std::string acc = api.queryParam("acc");
  if (acc.empty()) acc = mx::str(api.body, "acc");
  if (mx::validAccountId(acc)) {
    for (unsigned char c : acc) {
      if (!(std::isalnum(c) || c == '_')) broken("an account id with another character", acc);
    }
  }
  checkKey(api.queryParam("key"));
  checkKey(mx::str(api.body, "key"));

  mx::MediaIn media;
  if (mx::base64Decode(mx::str(api.body, "file_b64"), media.Data)) {
    media.Ext = mx::str(api.body, "ext");
    media.Name = mx::str(api.body, "fname");
    media.IsFile = mx::str(api.body, "kind") == "file";
    media.IsVideo = mx::str(api.body, "kind") == "video";
    if (mx::fileName(media).empty() || mx::mime(media).empty()) broken("a file without a name");
  }
  return 0;
}
