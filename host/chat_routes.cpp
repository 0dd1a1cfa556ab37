#include "host/chat_routes.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <utility>
#include <vector>

#include "account/account.h"
#include "host/bridge.h"
#include "host/chat_key.h"
#include "store/store.h"
#include "store/views.h"

namespace mx {

// The view context is read under the Account lock before any route takes the store lock:
// the lock order allows the Account lock inside the store lock, never the reverse.

ApiAnswer dialogsRoute(Bridge&, const ApiRequest&, const std::shared_ptr<Account>& a) {
  const ViewCtx v = a->viewCtx();
  ApiAnswer answer;
  JsonWriter w(answer.text);
  Store& st = a->store();
  MutexLock l(st.mu);
  std::vector<const Thread*> shown;
  shown.reserve(st.Threads.size());
  for (const auto& [id, t] : st.Threads) {
    if (t.Date != 0 || !t.Msgs.empty()) shown.push_back(&t);
  }
  std::sort(shown.begin(), shown.end(),
            [](const Thread* x, const Thread* y) { return x->Date > y->Date; });
  // Written as text under the lock: a JSON object per chat would cost more than the lock saves.
  answer.text.reserve(shown.size() * 400);
  w.beginArray();
  for (const Thread* t : shown) writeDialog(w, *t, v);
  w.endArray();
  return answer;
}

ApiAnswer contactsRoute(Bridge&, const ApiRequest& req, const std::shared_ptr<Account>& a) {
  const ViewCtx v = a->viewCtx();
  const std::string q = req.queryParam("q");
  Store& st = a->store();
  MutexLock l(st.mu);
  return {200, contacts(st, q, v)};
}

ApiAnswer searchRoute(Bridge&, const ApiRequest& req, const std::shared_ptr<Account>& a) {
  const ViewCtx v = a->viewCtx();
  const std::string q = req.queryParam("q");
  Store& st = a->store();
  MutexLock l(st.mu);
  return {200, search(st, q, v)};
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
  Store& st = a->store();
  auto page = [&] {
    MutexLock l(st.mu);
    return pageMsgs(st, *tid, limit, before);
  };
  MsgPage p = page();
  // A chat the store doesn't know gives a page that isn't short, so the service isn't asked.
  // The fetch runs without the store lock: it waits on the network.
  if (p.isShort && fetchOlder(req.ctx, *a, *tid)) p = page();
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
  const int64_t now = b.clock().unixSeconds();
  Store& st = a->store();
  MutexLock l(st.mu);
  const std::string id = st.resolve(*tid);
  auto it = st.Threads.find(id);
  if (it == st.Threads.end()) {
    it = st.Threads.emplace(id, Thread{}).first;
    Thread& t = it->second;
    t.TID = id;
    // The contact is filed under the id the host gave, before any secure-chat translation.
    if (auto c = st.Contacts.find(*tid); c != st.Contacts.end()) {
      t.Name = c->second.Name;
      t.Avatar = c->second.Avatar;
    }
    t.Date = now;
    st.markDirty();
  }
  return {200, dialog(it->second, v)};
}

}  // namespace mx
