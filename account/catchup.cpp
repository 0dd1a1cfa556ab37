// Catch-up after a (re)connection, and one page of older messages for a chat.
//
// Both ask the client for a page of messages and apply it quietly; the catch-up then announces
// itself what arrived while the account was offline. A connection's first table gets the same
// treatment: it holds the newest messages of the busiest chats, so whatever came while the
// service was stopped is in it, and applying it quietly would leave the host unaware.
#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "account/account.h"
#include "account/start_register.h"
#include "base/fs.h"
#include "store/store.h"
#include "store/views.h"

namespace mx {

namespace {

using namespace std::chrono_literals;

// Catch-ups of one account are at least this far apart, across reconnects, stops and starts.
constexpr std::chrono::milliseconds kCatchUpSpacing = 2min;
// Lets a fresh connection settle before the catch-up asks for anything.
constexpr std::chrono::milliseconds kCatchUpSettle = 4s;
// Chats active this recently are caught up, at most this many of them, newest first.
constexpr int64_t kCatchUpWindowSeconds = 3 * 24 * 3600;
constexpr size_t kCatchUpChats = 10;
// A caught-up message is announced when it is at most this much older than the chat's last
// activity as known before the fetch; older ones are history, stored silently.
constexpr int64_t kAnnounceSlackSeconds = 60;
// Between two chats whose page arrived.
constexpr std::chrono::milliseconds kCatchUpPause = 300ms;
// Every page request, whatever its caller's context allows.
constexpr std::chrono::milliseconds kFetchDeadline = 15s;
// The client's sync database of the main inbox, whose cursor goes with every fetch.
constexpr int kMainSyncDatabase = 1;

StartRegister& catchUpStarts() {
  static StartRegister starts(kCatchUpSpacing);
  return starts;
}

// A thread key as the service numbers it; 0 when the text is no decimal integer.
int64_t parseKey(std::string_view text) {
  int64_t key = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, key);
  return (ec == std::errc() && p == end) ? key : 0;
}

Thread* findThread(Store& st, std::string_view id) REQUIRES(st.mu) {
  auto it = st.Threads.find(st.resolve(id));
  return it == st.Threads.end() ? nullptr : &it->second;
}

FetchMessagesTask fetchTask(const MessengerClient& cli, int64_t key, int64_t refMs,
                            std::string refId) {
  FetchMessagesTask t;
  t.threadKey = key;
  t.referenceTimeMs = refMs;
  t.referenceMessageId = std::move(refId);
  t.syncGroup = kSyncGroupMain;
  t.cursor = cli.syncCursor(kMainSyncDatabase).value_or("");
  return t;
}

Result<std::optional<SyncTable>> runTask(MessengerClient& cli, const ContextPtr& ctx,
                                         MessengerTask task) {
  return cli.executeTasks(Context::withTimeout(ctx, kFetchDeadline), {std::move(task)});
}

struct Candidate {
  std::string tid;
  int64_t key = 0;
  int64_t date = 0;  // the chat's last activity when the catch-up began
};

// The ordinary chats active in the window, newest first, at most kCatchUpChats.
std::vector<Candidate> catchUpCandidates(Store& st, int64_t now) EXCLUDES(st.mu) {
  std::vector<Candidate> out;
  {
    MutexLock l(st.mu);
    for (const auto& [tid, t] : st.Threads) {
      if (t.E2EE || now - t.Date > kCatchUpWindowSeconds) continue;
      int64_t key = parseKey(t.FBKey.empty() ? t.TID : t.FBKey);
      if (key != 0) out.push_back({tid, key, t.Date});
    }
  }
  std::sort(out.begin(), out.end(),
            [](const Candidate& a, const Candidate& b) { return a.date > b.date; });
  if (out.size() > kCatchUpChats) out.resize(kCatchUpChats);
  return out;
}

std::unordered_set<std::string> messageIds(Store& st, std::string_view tid) EXCLUDES(st.mu) {
  std::unordered_set<std::string> ids;
  MutexLock l(st.mu);
  if (const Thread* t = findThread(st, tid)) {
    for (const Msg& m : t->Msgs) ids.insert(m.ID.str());
  }
  return ids;
}

// The "message" events for the chat's messages that are not among `known` and not older than
// `since`, oldest first; each one counts as unread, or as read when it is the account's own.
std::vector<nlohmann::json> announceNew(Store& st, std::string_view tid,
                                        const std::unordered_set<std::string>& known, int64_t since,
                                        const ViewCtx& v) EXCLUDES(st.mu) {
  std::vector<nlohmann::json> events;
  MutexLock l(st.mu);
  Thread* t = findThread(st, tid);
  if (!t) return events;
  for (const Msg& m : t->Msgs) {
    if (m.Date < since || known.count(m.ID.str())) continue;
    if (m.Out) {
      t->Unread = 0;
    } else {
      ++t->Unread;
    }
    events.push_back(msgEvent(*t, m, v));
  }
  if (!events.empty()) st.markDirty();
  return events;
}

}  // namespace

void Account::applyFirstTable(const SyncTable& table) {
  // What each chat the table names held before, to tell its news from its history.
  struct Before {
    std::string tid;
    std::unordered_set<std::string> ids;
    int64_t date = 0;
  };
  std::vector<Before> known;
  {
    std::unordered_set<int64_t> keys;
    for (const auto& p : table.historyPages) keys.insert(p.threadKey);
    for (const auto& m : table.newMessages) keys.insert(m.row.threadKey);
    MutexLock l(st_->mu);
    for (int64_t key : keys) {
      const Thread* t = findThread(*st_, std::to_string(key));
      if (!t) continue;  // a chat new to the store brings history, not news
      Before& b = known.emplace_back();
      b.tid = t->TID;
      b.date = t->Date;
      for (const Msg& m : t->Msgs) b.ids.insert(m.ID.str());
    }
  }
  applyTable(table, /*quiet=*/true);
  if (known.empty()) return;
  const ViewCtx v = viewCtx();
  for (const Before& b : known) {
    for (const auto& ev : announceNew(*st_, b.tid, b.ids, b.date - kAnnounceSlackSeconds, v)) {
      b_.emit(ev);
    }
  }
}

void Account::catchUp(const ContextPtr& ctx) {
  // Recorded before anything else, so a catch-up that fails later still counts.
  if (!catchUpStarts().tryStart(pathToUtf8(dir), b_.clock().steadyNow())) return;
  runTasks_.spawn([this, ctx] {
    // Not cut short by the connection: only the account's end stops this wait.
    if (!life_->sleep(kCatchUpSettle)) return;
    auto cli = client();
    if (!cli) return;
    Clock& clock = b_.clock();
    auto chats = catchUpCandidates(*st_, clock.unixSeconds());

    const ViewCtx v = viewCtx();

    size_t added = 0;
    for (const auto& c : chats) {
      // A reconnect or stop replaced the client: a newer catch-up (or none) takes over.
      if (client() != cli) return;
      auto known = messageIds(*st_, c.tid);
      auto page = runTask(*cli, ctx, fetchTask(*cli, c.key, clock.unixMillis(), ""));
      if (!page) {
        log_.debug("Bù tin lỗi", {{"err", page.error().text()}, {"thread", c.tid}});
        continue;
      }
      if (*page) applyTable(**page, /*quiet=*/true);
      auto events = announceNew(*st_, c.tid, known, c.date - kAnnounceSlackSeconds, v);
      added += events.size();
      for (const auto& ev : events) b_.emit(ev);
      ctx->sleep(kCatchUpPause);
    }
    log_.info("Bù tin Messenger sau khi kết nối", {{"chats", chats.size()}, {"added", added}});
  });
}

bool Account::fetchOlder(const ContextPtr& ctx, const std::string& threadId) {
  // Instagram chats page back through the Instagram client; that side plugs in here.
  if (b_.mode().instagram) return false;
  auto cli = client();
  if (!cli) return false;

  std::string keyText;
  std::optional<std::pair<int64_t, std::string>> reference;  // (time in ms, message id)
  size_t had = 0;
  {
    MutexLock l(st_->mu);
    const Thread* t = findThread(*st_, threadId);
    if (!t || t->NoMore) return false;
    keyText = t->E2EE ? t->FBKey : t->TID;
    // Encrypted messages are unknown to the ordinary thread: page back from its own oldest.
    auto oldest =
        std::find_if(t->Msgs.begin(), t->Msgs.end(), [](const Msg& m) { return !m.E2EE; });
    if (oldest != t->Msgs.end()) reference.emplace(oldest->Date * 1000, oldest->ID.str());
    had = t->Msgs.size();
  }
  // A secure chat without an ordinary thread behind it has nothing to fetch here.
  int64_t key = parseKey(keyText);
  if (key == 0) return false;

  MessengerTask task = OpenThreadTask{key, kSyncGroupMain};
  if (reference) task = fetchTask(*cli, key, reference->first, std::move(reference->second));
  auto page = runTask(*cli, ctx, std::move(task));
  if (!page) {
    log_.debug("Không tải được tin cũ", {{"err", page.error().text()}, {"thread", threadId}});
    return false;
  }
  if (*page) applyTable(**page, /*quiet=*/true);

  MutexLock l(st_->mu);
  Thread* t = findThread(*st_, threadId);
  if (!t) return false;
  bool more = t->Msgs.size() > had;
  // Saved with the next change; not worth a save of its own.
  if (!more) t->NoMore = true;
  // The host may page on past what the file keeps: memory holds on to what was fetched.
  if (more) t->Paged = true;
  return more;
}

}  // namespace mx
