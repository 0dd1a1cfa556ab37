#include "store/live_msg.h"

namespace mx {

nlohmann::json addLiveMsg(Store& st, Thread& t, Msg m, const ViewCtx& v) {
  nlohmann::json event;
  Msg shown = m;
  if (st.addMsg(t, std::move(m))) {
    if (shown.Out) {
      t.Unread = 0;
      t.ReadTS = shown.Date * 1000;
    } else {
      ++t.Unread;
    }
    event = msgEvent(t, shown, v);
  }
  st.markDirty();
  return event;
}

}  // namespace mx
