// GET /media: a message's media as {"b64":..., "mime":...}.
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/json.h"
#include "base/memory.h"
#include "host/action_routes.h"
#include "host/bridge.h"
#include "host/chat_key.h"
#include "messenger/media.h"
#include "messenger/media_in.h"

namespace mx {
namespace {

constexpr std::string_view kHead = R"({"b64":")";
constexpr std::string_view kMid = R"(","mime":)";

// The answer's JSON text, written directly: the Base64 of a large video is tens of megabytes,
// which a JSON value would copy and scan again. The Base64 alphabet needs no escaping, so it is
// encoded straight into the text. Keys in ascending byte order, as dumpJSON writes them.
std::string mediaAnswerText(std::string_view mime, std::string_view bytes) {
  std::string text;
  // Room for the escaped type at its worst and the frame's closing newline, so nothing regrows.
  text.reserve(kHead.size() + (bytes.size() + 2) / 3 * 4 + 1 + kMid.size() + mime.size() * 6 + 4);
  // Fresh memory when large: faulted in page by page it costs more than the encoding.
  adviseHugePages(text.data(), text.capacity());
  text += kHead;
  base64Encode(bytes, text);
  text += kMid;
  JsonWriter::appendString(text, mime);
  text += '}';
  return text;
}

// The same text from Base64 encoded already after the head, in its own buffer: the rest goes into
// the buffer's room, where a fresh buffer's first touches would cost more than the encoding.
std::string mediaAnswerAfter(std::string_view mime, std::string b64) {
  b64 += kMid;
  JsonWriter::appendString(b64, mime);
  b64 += '}';
  return b64;
}

}  // namespace

ApiAnswer mediaRoute(Bridge& b, const ApiRequest& req, const std::shared_ptr<Account>& acc) {
  auto tid = parseKey(req.queryParam("key"), b.mode());
  if (!tid) return apiError(400, tid.error().text());
  auto got = messenger::media(*acc, req.ctx, *tid, req.queryParam("id"), kHead);
  if (!got) return apiError(404, got.error().text());
  ApiAnswer answer;
  answer.text = got->b64 ? mediaAnswerAfter(got->mime, std::move(*got->b64))
                         : mediaAnswerText(got->mime, *got->bytes);
  return answer;
}

}  // namespace mx
