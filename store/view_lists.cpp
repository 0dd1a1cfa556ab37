// Contact search, message search and message paging over the store.
#include <algorithm>

#include "base/fold.h"
#include "store/views.h"

namespace mx {

nlohmann::json contacts(const Store& st, std::string_view query, const ViewCtx& v) {
  nlohmann::json out = nlohmann::json::array();
  const std::string q = foldVN(query);
  if (countChars(q) < kMinQueryChars) return out;
  std::string folded;
  for (const auto& [uid, c] : st.Contacts) {
    if (c.Name.empty() || (!v.ownUID.empty() && uid == v.ownUID) || badName(c.Name)) continue;
    folded.clear();
    appendFoldVN(folded, c.Name);
    if (folded.find(q) == std::string::npos) continue;
    out.push_back({
        {"chat_id", chatKey(v, uid)},
        {"name", c.Name},
        {"avatar", c.Avatar},
        {"cat", "personal"},
        {"sub", "Danh bạ Messenger"},
    });
    if (out.size() >= kContactHits) break;
  }
  return out;
}

// Every text is folded on each query; keeping a folded copy per message would make this a
// plain scan, at the cost of a field in Msg.
nlohmann::json search(const Store& st, std::string_view query, const ViewCtx& v) {
  nlohmann::json out = nlohmann::json::array();
  const std::string q = foldVN(query);
  if (countChars(q) < kMinQueryChars) return out;
  struct Hit {
    const Thread* t;
    const Msg* m;
  };
  std::vector<Hit> hits;
  std::string folded;
  for (const auto& [tid, t] : st.Threads) {
    for (const Msg& m : t.Msgs) {
      if (m.Text.empty()) continue;
      folded.clear();
      appendFoldVN(folded, m.Text);
      if (folded.find(q) != std::string::npos) hits.push_back({&t, &m});
    }
  }
  const size_t keep = std::min(hits.size(), kSearchHits);
  std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(keep), hits.end(),
                    [](const Hit& a, const Hit& b) { return a.m->Date > b.m->Date; });
  for (size_t i = 0; i < keep; ++i) {
    const Thread& t = *hits[i].t;
    const Msg& m = *hits[i].m;
    out.push_back({
        {"chat_id", chatKey(v, t.TID)},
        {"app", v.appName()},
        {"name", dispName(t, v.instagram)},
        {"text", firstChars(m.Text, kSearchTextChars)},
        {"date", m.Date},
        {"out", m.Out},
        {"cat", category(t)},
    });
  }
  return out;
}

MsgPage pageMsgs(const Store& st, std::string_view tid, size_t limit, std::string_view before) {
  MsgPage page;
  auto it = st.Threads.find(st.resolve(tid));
  if (it == st.Threads.end()) return page;
  const std::vector<Msg>& msgs = it->second.Msgs;
  size_t end = msgs.size();
  if (!before.empty()) {
    auto at = std::find_if(msgs.begin(), msgs.end(), [&](const Msg& m) { return m.ID == before; });
    end = at == msgs.end() ? 0 : static_cast<size_t>(at - msgs.begin());
  }
  const size_t start = end > limit ? end - limit : 0;
  page.msgs.assign(msgs.begin() + static_cast<std::ptrdiff_t>(start),
                   msgs.begin() + static_cast<std::ptrdiff_t>(end));
  page.isShort = page.msgs.size() < limit;
  return page;
}

}  // namespace mx
