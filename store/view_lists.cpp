// The lists the host pages through: the chats a list shows and a page of a chat's messages.
#include <algorithm>

#include "store/views.h"

namespace mx {

// Picks chats for a list and cuts pages of messages by reading the store without changing it. A
// chat with neither a date nor a message is left out, and the rest run newest first. The pointers
// lead into st.Threads, so they hold only while those entries stay.
std::vector<const Thread*> shownDialogs(const Store& st) {
  std::vector<const Thread*> shown;
  shown.reserve(st.Threads.size());
  for (const auto& [id, t] : st.Threads) {
    if (t.Date != 0 || !t.Msgs.empty()) shown.push_back(&t);
  }
  std::sort(shown.begin(), shown.end(),
            [](const Thread* x, const Thread* y) { return x->Date > y->Date; });
  return shown;
}

MsgPage pageMsgs(const Store& st, std::string_view tid, size_t limit, std::string_view before) {
  MsgPage page;
  auto it = st.Threads.find(st.resolve(tid));
  if (it == st.Threads.end()) return page;
  const std::vector<Msg>& msgs = it->second.Msgs;
  size_t end = msgs.size();
  if (!before.empty()) {
    auto at =
        std::find_if(msgs.begin(), msgs.end(), [&](const Msg& m) { return m.id() == before; });
    // An unknown id gives an empty page rather than the newest one. With 10 messages, before at
    // index 6 and limit 4, the page is indexes 2 to 5.
    end = at == msgs.end() ? 0 : static_cast<size_t>(at - msgs.begin());
  }
  const size_t start = end > limit ? end - limit : 0;
  page.msgs.assign(msgs.begin() + static_cast<std::ptrdiff_t>(start),
                   msgs.begin() + static_cast<std::ptrdiff_t>(end));
  page.isShort = page.msgs.size() < limit;
  return page;
}

}  // namespace mx
