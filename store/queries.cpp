/*
 * Answers each read by locking the store, running one listing or lookup, and returning the result
 * by value, so the caller holds nothing that needs the lock.
 */
#include "store/queries.h"

#include <vector>

#include "base/json.h"

namespace mx {

std::string dialogsText(Store& st, const ViewCtx& v) {
  std::string text;
  JsonWriter w(text);
  MutexLock l(st.mu);
  // These pointers lead into the store, so they're written out before the lock goes.
  const std::vector<const Thread*> shown = shownDialogs(st);
  text.reserve(shown.size() * 400);
  w.beginArray();
  for (const Thread* t : shown) writeDialog(w, *t, v);
  w.endArray();
  return text;
}

nlohmann::json contactsMatching(Store& st, std::string_view query, const ViewCtx& v) {
  MutexLock l(st.mu);
  return contacts(st, query, v);
}

nlohmann::json searchMessages(Store& st, std::string_view query, const ViewCtx& v) {
  MutexLock l(st.mu);
  return search(st, query, v);
}

MsgPage messagePage(Store& st, std::string_view tid, size_t limit, std::string_view before) {
  MutexLock l(st.mu);
  return pageMsgs(st, tid, limit, before);
}

nlohmann::json openChat(Store& st, std::string_view tid, int64_t now, const ViewCtx& v) {
  MutexLock l(st.mu);
  // The opened thread is a reference, turned into JSON while still locked.
  return dialog(st.openThread(tid, now), v);
}

}  // namespace mx
