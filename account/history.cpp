// The background fill of recent chats with older messages: after a connection, a few pages of
// history for each recently active chat, fetched slowly so the service hardly notices.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "account/account.h"
#include "account/start_register.h"
#include "base/fs.h"
#include "store/store.h"

namespace mx {

namespace {

using namespace std::chrono_literals;

// One backfill per account in this long, however often it reconnects.
constexpr std::chrono::milliseconds kHistorySpacing = 6h;
// Leaves the first minute of a connection to the live sync and the catch-up.
constexpr std::chrono::milliseconds kHistoryDelay = 25s;
// Chats and messages older than this many days are not pursued. The service lives in a zone
// without daylight saving, so calendar days are whole 24-hour days.
constexpr int64_t kHistoryDays = 30;
constexpr size_t kHistoryChats = 30;
constexpr int kPagesPerChat = 6;
// A chat this full is deep enough: the store's cap less a margin for new messages.
constexpr size_t kDeepEnoughDirect = kMaxMsgsDirect - 20;
constexpr size_t kDeepEnoughGroup = kMaxMsgsGroup - 20;
// After each page 1.5 s plus a jitter of under 1.5 s; after each chat 2 s.
constexpr std::chrono::milliseconds kPagePause = 1500ms;
constexpr int64_t kPageJitterMs = 1500;
constexpr std::chrono::milliseconds kChatPause = 2s;

StartRegister& historyStarts() {
  static StartRegister starts(kHistorySpacing);
  return starts;
}

struct WorkItem {
  std::string tid;
  int64_t date = 0;
};

// The chats active since the cut-off that may hold more history, newest first, at most
// kHistoryChats.
std::vector<WorkItem> historyWork(Store& st, int64_t cutoff, bool skipSecure) EXCLUDES(st.mu) {
  std::vector<WorkItem> out;
  {
    MutexLock l(st.mu);
    for (const auto& [tid, t] : st.Threads) {
      if (t.Date < cutoff || t.NoMore || (skipSecure && t.E2EE)) continue;
      out.push_back({tid, t.Date});
    }
  }
  std::sort(out.begin(), out.end(),
            [](const WorkItem& a, const WorkItem& b) { return a.date > b.date; });
  if (out.size() > kHistoryChats) out.resize(kHistoryChats);
  return out;
}

// Whether the chat still wants an older page: it exists, the service may have more, it is not
// full enough yet and its history doesn't reach back past the cut-off already.
bool wantsOlder(Store& st, const std::string& tid, int64_t cutoff) EXCLUDES(st.mu) {
  MutexLock l(st.mu);
  auto it = st.Threads.find(st.resolve(tid));
  if (it == st.Threads.end()) return false;
  const Thread& t = it->second;
  if (t.NoMore) return false;
  if (!t.Msgs.empty() && t.Msgs.front().Date < cutoff) return false;
  return t.Msgs.size() < (t.Group ? kDeepEnoughGroup : kDeepEnoughDirect);
}

// The pause after a page: its jitter comes from the clock's nanoseconds, so backfills started
// together drift apart.
std::chrono::milliseconds pagePause(const Clock& clock) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now().time_since_epoch());
  return kPagePause + std::chrono::milliseconds(ns.count() % kPageJitterMs);
}

}  // namespace

struct Account::Backfill {
  int64_t cutoff = 0;
  std::vector<WorkItem> work;
  size_t chat = 0;  // the chat in work now
  int page = 0;     // pages of it fetched
  int pages = 0;    // pages of all chats fetched
};

void Account::historySync(const ContextPtr& ctx) {
  // Recorded before anything else, so a backfill cut short later still counts.
  if (!historyStarts().tryStart(pathToUtf8(dir), b_.clock().steadyNow())) return;
  runTasks_.spawnAfter(ctx, kHistoryDelay, [this, ctx] {
    auto b = std::make_shared<Backfill>();
    b->cutoff = b_.clock().unixSeconds() - kHistoryDays * 24 * 3600;
    // In Messenger mode secure chats are left out; in Instagram mode every chat takes part.
    b->work = historyWork(store(), b->cutoff, !b_.mode().instagram);
    backfillStep(ctx, std::move(b));
  });
}

// One page, then the pause after it; a chat that wants no more ends with the pause after a chat.
void Account::backfillStep(const ContextPtr& ctx, std::shared_ptr<Backfill> b) {
  if (ctx->done()) return;
  if (b->chat == b->work.size()) {
    log_.info("Đã lấy lịch sử tin gần đây", {{"chats", b->work.size()}, {"pages", b->pages}});
    return;
  }
  const std::string& tid = b->work[b->chat].tid;
  std::chrono::milliseconds pause = kChatPause;
  if (b->page < kPagesPerChat && wantsOlder(store(), tid, b->cutoff) && fetchOlder(ctx, tid)) {
    ++b->page;
    ++b->pages;
    pause = pagePause(b_.clock());
  } else {
    ++b->chat;
    b->page = 0;
  }
  runTasks_.spawnAfter(ctx, pause, [this, ctx, b] { backfillStep(ctx, b); });
}

}  // namespace mx
