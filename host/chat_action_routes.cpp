// Read marks, unsend and chat deletion. The route table sets the unsend and deletion time limits
// on the request's context.
#include "host/action_routes.h"
#include "host/bridge.h"
#include "host/chat_key.h"
#include "messenger/chat_actions.h"

namespace mx {

namespace {

ApiAnswer okAnswer() { return {200, nlohmann::json{{"ok", true}}}; }

}  // namespace

ApiAnswer readRoute(Bridge& b, const ApiRequest& req, const std::shared_ptr<Account>& a) {
  auto tid = parseKey(str(req.body, "key"), b.mode());
  if (!tid) return apiError(400, tid.error().text());
  // Not the request's task or context: the mark goes on after the answer, and its outcome is
  // nobody's to hear.
  messenger::startMarkRead(*a, *tid);
  return okAnswer();
}

ApiAnswer unsendRoute(Bridge& b, const ApiRequest& req, const std::shared_ptr<Account>& a) {
  auto tid = parseKey(str(req.body, "key"), b.mode());
  if (!tid) return apiError(400, tid.error().text());
  if (auto r = messenger::unsend(*a, req.ctx, *tid, str(req.body, "id")); !r.ok()) {
    return apiError(400, r.error().text());
  }
  return okAnswer();
}

ApiAnswer deleteChatRoute(Bridge& b, const ApiRequest& req, const std::shared_ptr<Account>& a) {
  auto tid = parseKey(str(req.body, "key"), b.mode());
  if (!tid) return apiError(400, tid.error().text());
  if (auto r = messenger::deleteChat(*a, req.ctx, *tid); !r.ok())
    return apiError(400, r.error().text());
  return okAnswer();
}

}  // namespace mx
