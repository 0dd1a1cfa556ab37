/*
 * Fills a store with generated chats and saves it through the store's own Flush, so the file has
 * the form that OpenStore reads. The random values come from a single Gen, so adding, dropping or
 * moving one draw changes the values after it. Filling happens under the store's lock, which is
 * released before the save.
 */
#include "bench/support/full_store.h"

#include <vector>

namespace mx::bench {

void fillFullStore(Store& st) {
  Gen g;
  for (int c = 0; c < 2000; ++c) {
    Contact ct{g.name(), g.below(5) ? g.cdn("jpg") : std::string()};
    st.Contacts.emplace(g.userID(), std::move(ct));
  }
  int64_t now = 1'700'000'000;
  for (int i = 0; i < 400; ++i) {
    bool group = i % 10 == 0;
    Thread& t = st.thread(group ? "7" + g.digits(15) : g.userID());
    t.Group = group;
    t.Name = group ? "Nhóm " + g.text().substr(0, 30) : g.name();
    t.Avatar = g.cdn("jpg");
    // The braces hold a count, not an element: 8 or 1 empty strings, overwritten with ids on the
    // next line.
    std::vector<std::string> people{group ? 8u : 1u};
    for (auto& p : people) p = g.userID();
    if (group) t.Members.insert(people.begin(), people.end());
    size_t n = group ? 150 : 300;
    // Starts 60 to 90 days before now. Steps below an hour add at most 12.5 days over 300
    // messages, so no date passes now.
    int64_t date = now - static_cast<int64_t>(g.below(30 * 86400)) - 86400 * 60;
    for (size_t k = 0; k < n; ++k) {
      Msg m;
      m.setId("mid.$cAA" + g.b64(26));
      m.Out = g.below(5) < 2;
      m.setSender(m.Out ? kOwnID : people[g.below(people.size())]);
      if (group && !m.Out) m.setSenderName(g.name());
      date += static_cast<int64_t>(g.below(3600));
      m.Date = date;
      size_t kind = g.below(100);
      if (kind < 8) {
        m.setKind(kKindPhoto);
        m.setPhoto(g.cdn("jpg"));
        if (g.below(2)) m.setText(g.text());
      } else if (kind < 10) {
        m.setKind(kKindSticker);
        m.setPhoto(g.cdn("png"));
      } else {
        m.setText(g.text());
      }
      if (g.below(20) == 0) m.setReact(people[0], "❤");
      if (g.below(50) == 0) m.setReplyTo("mid.$cAA" + g.b64(26));
      st.addMsg(t, std::move(m));
    }
    t.ReadTS = t.Date * 1000;
  }
}

bool writeFullStore(const std::filesystem::path& dir) {
  auto st = OpenStore(dir, noTimers);
  {
    MutexLock l(st->mu);
    fillFullStore(*st);
    st->markDirty();
  }
  return st->Flush().ok();
}

}  // namespace mx::bench
