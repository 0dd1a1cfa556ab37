#include "host/chat_routes.h"

#include <charconv>
#include <cstdint>
#include <utility>
#include <vector>

#include "account/account.h"
#include "host/bridge.h"
#include "host/chat_key.h"
#include "store/queries.h"

namespace mx {

// The view context is read under the Account lock before any query takes the store lock:
// the lock order allows the Account lock inside the store lock, never the reverse.

ApiAnswer dialogsRoute(Bridge&, const ApiRequest&, const std::shared_ptr<Account>& a) {
  ApiAnswer answer;
  answer.text = dialogsText(a->store(), a->viewCtx());
  return answer;
}

ApiAnswer contactsRoute(Bridge&, const ApiRequest& req, const std::shared_ptr<Account>& a) {
  const ViewCtx v = a->viewCtx();
  return {200, contactsMatching(a->store(), req.queryParam("q"), v)};
}

ApiAnswer searchRoute(Bridge&, const ApiRequest& req, const std::shared_ptr<Account>& a) {
  const ViewCtx v = a->viewCtx();
  return {200, searchMessages(a->store(), req.queryParam("q"), v)};
}

size_t pageLimit(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t n = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size()) {
    return kDefaultPageSize;
  }
  if (n < 1 || n > static_cast<int64_t>(kMaxPageSize)) return kDefaultPageSize;
  return static_cast<size_t>(n);
}

ApiAnswer messagesWith(Bridge& b, const ApiRequest& req, const std::shared_ptr<Account>& a,
                       const FetchOlder& fetchOlder) {
  auto tid = parseKey(req.queryParam("key"), b.mode());
  if (!tid) return apiError(400, tid.error().text());
  const size_t limit = pageLimit(req.queryParam("limit"));
  const std::string before = req.queryParam("before");
  const ViewCtx v = a->viewCtx();
  MsgPage p = messagePage(a->store(), *tid, limit, before);
  // A chat the store doesn't know gives a page that isn't short, so the service isn't asked.
  // The fetch runs without the store lock: it waits on the network.
  if (p.isShort && fetchOlder(req.ctx, *a, *tid)) p = messagePage(a->store(), *tid, limit, before);
  nlohmann::json out = nlohmann::json::array();
  auto& list = out.get_ref<nlohmann::json::array_t&>();
  list.reserve(p.msgs.size());
  for (const Msg& m : p.msgs) list.push_back(outMsg(*tid, m, v));
  return {200, std::move(out)};
}

ApiAnswer messagesRoute(Bridge& b, const ApiRequest& req, const std::shared_ptr<Account>& a) {
  return messagesWith(b, req, a, [](const ContextPtr& ctx, Account& acc, const std::string& id) {
    return acc.fetchOlder(ctx, id);
  });
}

ApiAnswer openRoute(Bridge& b, const ApiRequest& req, const std::shared_ptr<Account>& a) {
  auto tid = parseKey(str(req.body, "key"), b.mode());
  if (!tid) return apiError(400, tid.error().text());
  const ViewCtx v = a->viewCtx();
  return {200, openChat(a->store(), *tid, b.clock().unixSeconds(), v)};
}

}  // namespace mx
