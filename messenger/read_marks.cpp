/*
 * Turns what was copied out of a chat into calls for the service, along two separate paths.
 * receiptBatch groups the peers' encrypted messages by sender and readReceipts addresses one
 * receipt per group, while markReadTasks parses the chat's identifiers into tasks. No state is
 * kept between calls.
 */
#include "messenger/read_marks.h"

#include <charconv>

namespace mx {

ReceiptBatch receiptBatch(const std::vector<Msg>& msgs) {
  ReceiptBatch batch;
  // The window is cut before the filter below, so own and plain messages use up places in it: of
  // 100 messages, indexes 70 to 99 are looked at.
  const size_t first = msgs.size() > kReceiptWindow ? msgs.size() - kReceiptWindow : 0;
  // Newest first, so each peer's list comes out newest first.
  for (size_t i = msgs.size(); i-- > first;) {
    const Msg& m = msgs[i];
    if (!m.E2EE || m.Out) continue;
    batch[std::string(m.sender())].push_back(std::string(m.id()));
  }
  return batch;
}

bool parseThreadKey(std::string_view text, int64_t& key) {
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, key);
  // The p == end test refuses trailing characters. For "12a" key has already been set to 12 when
  // false is returned, so callers must go by the result, not by key.
  return !text.empty() && ec == std::errc() && p == end;
}

std::vector<ThreadMarkReadTask> markReadTasks(std::string_view tid, std::string_view fbKey,
                                              bool e2ee, int64_t watermarkMs) {
  std::vector<ThreadMarkReadTask> tasks;
  for (std::string_view id : {tid, fbKey}) {
    // With e2ee, tid "5" and fbKey "7" give a single task, for 7.
    if (id.empty() || (e2ee && id == tid)) continue;
    ThreadMarkReadTask t;
    if (!parseThreadKey(id, t.threadId)) continue;
    t.lastReadWatermarkMs = watermarkMs;
    t.syncGroup = e2ee ? kSyncGroupSecure : kSyncGroupMain;
    tasks.push_back(t);
  }
  return tasks;
}

WAAddress waChatAddress(std::string_view tid, bool group) {
  return {std::string(tid), 0, std::string(group ? kWAServerGroup : kWAServerUser)};
}

WAAddress waUserAddress(std::string_view uid) {
  return {std::string(uid), 0, std::string(kWAServerUser)};
}

std::vector<ReadReceipt> readReceipts(std::string_view tid, bool group, const ReceiptBatch& batch) {
  std::vector<ReadReceipt> out;
  out.reserve(batch.size());
  // The map's order makes the receipts come out by peer id compared as text.
  for (const auto& [peer, ids] : batch) {
    out.push_back({waChatAddress(tid, group), group ? waUserAddress(peer) : WAAddress{}, ids});
  }
  return out;
}

}  // namespace mx
