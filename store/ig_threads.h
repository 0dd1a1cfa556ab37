// Instagram thread records applied to the store: the chat's ids, name, picture, members and
// contacts, and a page's newest message, read receipt and unread mark.
#pragma once

#include <cstdint>

#include "clients/instagram.h"
#include "store/store.h"

namespace mx {

// Files rec (which must have an id) under resolve(rec.id), creating the thread when needed, and
// sets what the record says of it and of its participants' contacts. Messages, Last, ReadTS
// and Unread are left alone. me: the own messaging id, 0 when unknown.
Thread& igThreadInfo(Store& st, const IGThread& rec, int64_t me) REQUIRES(st.mu);

// igThreadInfo, then the chat's preview and date from the record's newest message, its read
// watermark from the own read receipt, and its unread count from that and the unread mark.
// Records without an id are skipped. Does not mark the store dirty.
void igApplyThread(Store& st, const IGThread& rec, int64_t me) REQUIRES(st.mu);

}  // namespace mx
