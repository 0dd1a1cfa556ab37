// GET /media: a message's media as {"b64":..., "mime":...}.
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/json.h"
#include "host/action_routes.h"
#include "host/bridge.h"
#include "host/chat_key.h"
#include "messenger/media.h"
#include "messenger/media_in.h"

namespace mx {
namespace {

// The answer's JSON text, written directly: the Base64 of a large video is tens of megabytes,
// which a JSON value would copy and scan again. The Base64 alphabet needs no escaping, so it is
// encoded straight into the text. Keys in ascending byte order, as dumpJSON writes them.
std::string mediaAnswerText(std::string_view mime, std::string_view bytes) {
  static constexpr std::string_view kHead = R"({"b64":")";
  static constexpr std::string_view kMid = R"(","mime":)";
  std::string text;
  // Room for the escaped type at its worst and the frame's closing newline, so nothing regrows.
  text.reserve(kHead.size() + (bytes.size() + 2) / 3 * 4 + 1 + kMid.size() + mime.size() * 6 + 4);
  text += kHead;
  base64Encode(bytes, text);
  text += kMid;
  JsonWriter::appendString(text, mime);
  text += '}';
  return text;
}

}  // namespace

ApiAnswer mediaRoute(Bridge& b, const ApiRequest& req, const std::shared_ptr<Account>& acc) {
  auto tid = parseKey(req.queryParam("key"), b.mode());
  if (!tid) return apiError(400, tid.error().text());
  auto got = messenger::media(*acc, req.ctx, *tid, req.queryParam("id"));
  if (!got) return apiError(404, got.error().text());
  ApiAnswer answer;
  answer.text = mediaAnswerText(got->mime, *got->bytes);
  return answer;
}

}  // namespace mx
