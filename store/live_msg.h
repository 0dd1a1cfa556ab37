// A message that arrives on its own, outside a sync table (an Instagram live update, a secure
// message): stored in its chat and, when it is new there, counted and announced.
#pragma once

#include <nlohmann/json.hpp>

#include "base/thread_annotations.h"
#include "store/store.h"
#include "store/views.h"

namespace mx {

// Adds m to t (a thread of st) and marks the store dirty. A new message moves the chat's
// unread count (an own one reads the chat up to it, another's adds one) and gives its "message"
// event, for the caller to emit once the lock is released; a message already stored is updated
// in place and gives null.
nlohmann::json addLiveMsg(Store& st, Thread& t, Msg m, const ViewCtx& v) REQUIRES(st.mu);

}  // namespace mx
