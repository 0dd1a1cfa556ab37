// Contact search and message search over the store.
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

// Each text is folded as it is visited (keeping the folds would cost more memory than the
// texts). Only the newest hits are answered: chats are visited newest first and each from its
// newest message back, and once kSearchHits are held, a chat stops at its first message older
// than all of them, so a query with many hits folds few texts.
nlohmann::json search(const Store& st, std::string_view query, const ViewCtx& v) {
  nlohmann::json out = nlohmann::json::array();
  const std::string q = foldVN(query);
  if (countChars(q) < kMinQueryChars) return out;
  struct Hit {
    const Thread* t;
    const Msg* m;
  };
  auto newer = [](const Hit& a, const Hit& b) { return a.m->Date > b.m->Date; };
  std::vector<const Thread*> chats;
  chats.reserve(st.Threads.size());
  for (const auto& [tid, t] : st.Threads) chats.push_back(&t);
  std::sort(chats.begin(), chats.end(),
            [](const Thread* a, const Thread* b) { return a->Date > b->Date; });
  // A heap with the oldest held hit on top.
  std::vector<Hit> hits;
  hits.reserve(kSearchHits + 1);
  std::string folded;
  for (const Thread* t : chats) {
    for (auto m = t->Msgs.rbegin(); m != t->Msgs.rend(); ++m) {
      const bool full = hits.size() == kSearchHits;
      if (full && m->Date <= hits.front().m->Date) break;  // messages are in ascending date
      folded.clear();
      appendFoldVN(folded, m->text());
      if (folded.find(q) == std::string::npos) continue;
      hits.push_back({t, &*m});
      std::push_heap(hits.begin(), hits.end(), newer);
      if (full) {
        std::pop_heap(hits.begin(), hits.end(), newer);
        hits.pop_back();
      }
    }
  }
  std::sort_heap(hits.begin(), hits.end(), newer);
  const size_t keep = hits.size();
  for (size_t i = 0; i < keep; ++i) {
    const Thread& t = *hits[i].t;
    const Msg& m = *hits[i].m;
    out.push_back({
        {"chat_id", chatKey(v, t.TID)},
        {"app", v.appName()},
        {"name", dispName(t, v.instagram)},
        {"text", firstChars(m.text(), kSearchTextChars)},
        {"date", m.Date},
        {"out", m.Out},
        {"cat", category(t)},
    });
  }
  return out;
}

}  // namespace mx
