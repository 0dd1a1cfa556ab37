// POST /send and /send_photo: read the request, hand it to the account's send and answer the
// record of the message sent.
#include <charconv>
#include <string>

#include "account/account.h"
#include "base/base64.h"
#include "base/fold.h"
#include "host/action_routes.h"
#include "host/bridge.h"
#include "host/chat_key.h"
#include "messenger/media_in.h"
#include "messenger/send.h"
#include "store/store.h"
#include "store/views.h"

namespace mx {
namespace {

// The longest text sent, in characters (code points); the rest is cut off.
constexpr size_t kMaxTextChars = 2000;

// A body field as a decimal integer; 0 when missing or anything else.
int64_t integerField(const nlohmann::json& body, const std::string& key) {
  const std::string text = str(body, key);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && p == text.data() + text.size() ? v : 0;
}

ApiAnswer sentAnswer(const Result<Msg>& sent, const std::string& tid, const Account& a) {
  if (!sent) return apiError(502, sent.error().text());
  return {200, outMsg(tid, *sent, a.viewCtx())};
}

}  // namespace

ApiAnswer sendRoute(Bridge& b, const ApiRequest& req, const std::shared_ptr<Account>& a) {
  auto tid = parseKey(str(req.body, "key"), b.mode());
  if (!tid) return apiError(400, tid.error().text());
  const std::string body = str(req.body, "text");
  std::string_view text = trimSpace(body);
  if (text.empty()) return apiError(400, "Tin nhắn trống");
  text = firstChars(text, kMaxTextChars);
  return sentAnswer(messenger::send(*a, req.ctx, *tid, std::string(text)), *tid, *a);
}

ApiAnswer sendPhotoRoute(Bridge& b, const ApiRequest& req, const std::shared_ptr<Account>& a) {
  auto tid = parseKey(str(req.body, "key"), b.mode());
  if (!tid) return apiError(400, tid.error().text());
  MediaIn media;
  if (!base64Decode(str(req.body, "file_b64"), media.Data) || media.Data.empty()) {
    return apiError(400, "Tệp gửi lên bị lỗi");
  }
  // A thumbnail that doesn't decode is left out; the file still goes.
  if (!base64Decode(str(req.body, "thumb_b64"), media.Thumb)) media.Thumb.clear();
  media.Width = integerField(req.body, "width");
  media.Height = integerField(req.body, "height");
  media.Dur = integerField(req.body, "dur");
  media.Ext = str(req.body, "ext");
  const std::string kind = str(req.body, "kind");
  media.IsVideo = kind == "video";
  media.IsFile = kind == "file";
  media.Name = str(req.body, "fname");
  media.Caption = std::string(trimSpace(str(req.body, "caption")));
  return sentAnswer(messenger::sendMedia(*a, req.ctx, *tid, std::move(media)), *tid, *a);
}

}  // namespace mx
