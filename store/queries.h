// The reads the API answers, each one whole under the store lock: the locking shell over the
// pure listings of views.h, as applySyncTable is over applyTable for the writes. Whoever shows
// the store calls these and never takes its lock. The view context is read before (under the
// Account lock, which may be taken inside the store lock but never around it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "store/store.h"
#include "store/views.h"

namespace mx {

// Every chat a list shows, newest activity first, as JSON text: written under the lock
// without a JSON object per chat.
std::string dialogsText(Store& st, const ViewCtx& v) EXCLUDES(st.mu);
// contacts() and search() of views.h.
nlohmann::json contactsMatching(Store& st, std::string_view query, const ViewCtx& v)
    EXCLUDES(st.mu);
nlohmann::json searchMessages(Store& st, std::string_view query, const ViewCtx& v) EXCLUDES(st.mu);
// pageMsgs() of views.h.
MsgPage messagePage(Store& st, std::string_view tid, size_t limit, std::string_view before)
    EXCLUDES(st.mu);
// The dialog of the chat filed under tid, opened (Store::openThread) when the store lacks it.
nlohmann::json openChat(Store& st, std::string_view tid, int64_t now, const ViewCtx& v)
    EXCLUDES(st.mu);

}  // namespace mx
