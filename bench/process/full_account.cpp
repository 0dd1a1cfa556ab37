#include "bench/process/full_account.h"

#include "bench/support/full_store.h"

namespace mx::bench {

std::string addFullStore(const std::filesystem::path& accountDir) {
  auto st = OpenStore(accountDir, noTimers);
  if (!st) return {};
  std::string biggest;
  {
    MutexLock l(st->mu);
    fillFullStore(*st);
    // Of the longest, the newest: past the chat limit, a save drops the oldest chats.
    size_t most = 0;
    int64_t newest = 0;
    for (const auto& [id, t] : st->Threads) {
      if (t.Group || t.Msgs.size() < most) continue;
      if (t.Msgs.size() > most || t.Date > newest) {
        most = t.Msgs.size();
        newest = t.Date;
        biggest = id;
      }
    }
    st->markDirty();
  }
  if (!st->Flush()) return {};
  return biggest;
}

}  // namespace mx::bench
