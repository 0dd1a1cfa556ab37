// Instagram chats mirrored into the store: the mailbox and the thread list's further pages,
// one chat's details on demand, the catch-up of recently active chats, and older messages.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "account/account.h"
#include "base/delayed.h"
#include "store/convert_ig.h"
#include "store/ig_threads.h"
#include "store/store.h"
#include "store/views.h"

namespace mx {

namespace {

using namespace std::chrono_literals;

// The thread list: how long it waits for the first connection, its pages at most, the threads
// asked per page, the thread count that is enough, and the pause before each page.
constexpr std::chrono::milliseconds kIGSyncReadyWait = 60s;
constexpr int kIGSyncPages = 15;
constexpr int kIGSyncThreadsPerPage = 5;
constexpr size_t kIGSyncEnoughThreads = 120;
constexpr std::chrono::milliseconds kIGSyncPagePause = 1500ms;
// Every thread detail and message page request.
constexpr std::chrono::milliseconds kIGRequestLimit = 20s;
constexpr int kIGMessagesPerPage = 20;
// The catch-up: chats active this recently, at most this many, a pause after each one fetched.
constexpr int64_t kIGCatchUpWindowSeconds = 3 * 24 * 3600;
constexpr size_t kIGCatchUpChats = 10;
constexpr std::chrono::milliseconds kIGCatchUpPause = 700ms;
// A chat whose details failed to load is not asked for again within this time.
constexpr std::chrono::milliseconds kIGFailureMemory = 1min;

IGThreadDetailVars detailOf(const std::string& threadId) {
  IGThreadDetailVars v;
  v.threadId = threadId;
  v.initialMessageCount = kIGMessagesPerPage;
  return v;
}

// The record of an answer, when it has one that names its thread.
const IGThread* recordOf(const Result<IGThreadDetail>& r) {
  if (!r || !r->thread || r->thread->id.empty()) return nullptr;
  return &*r->thread;
}

// A stored message without a sender name takes its sender's contact name.
void nameSender(const Store& st, Msg& m) REQUIRES(st.mu) {
  if (!m.senderName().empty()) return;
  auto c = st.Contacts.find(m.sender());
  if (c != st.Contacts.end() && !c->second.Name.empty()) m.setSenderName(c->second.Name);
}

// A chat's first page sets where paging back starts.
void notePageStart(Thread& t, const IGMessagePage& page) {
  if (!t.IGCursor.empty()) return;
  t.IGCursor = page.endCursor;
  t.NoMore = !page.hasNext;
}

}  // namespace

struct Account::IGCatchUp {
  std::shared_ptr<InstagramClient> cli;
  uint64_t userGen = 0;
  int64_t me = 0;
  std::vector<std::string> tids;  // newest first
  size_t next = 0;
};

void Account::igApplyThreads(const std::vector<std::optional<IGThread>>& threads,
                             std::optional<uint64_t> userGen) {
  const int64_t me = igMe();
  Store& st = store();
  MutexLock l(st.mu);
  if (userGen && st.userGen != *userGen) return;
  for (const auto& rec : threads) {
    if (rec) igApplyThread(st, *rec, me);
  }
  st.markDirty();
}

void Account::igSyncWhenReady(const ContextPtr& ctx, const std::shared_ptr<InstagramClient>& cli,
                              std::string cursor, uint64_t userGen) {
  std::shared_ptr<Signal> ready;
  {
    MutexLock l(mu_);
    if (ctx_ == ctx) ready = ready_;
  }
  if (!ready) return;
  auto go = Delayed::arm(
      ctx, kIGSyncReadyWait, [this, ctx, cli, cursor = std::move(cursor), userGen](bool connected) {
        if (!connected) {
          log_.debug("Bỏ qua tải thêm chat: chưa kết nối xong sau 60 giây");
          return;
        }
        runTasks_.spawn(
            [this, ctx, cli, cursor, userGen] { igSyncPage(ctx, cli, cursor, 0, userGen); });
      });
  // Fired under mu_ by the client's handler: runNow only starts a task.
  ready->onFire([go] { go->runNow(); });
}

void Account::igSyncPage(const ContextPtr& ctx, const std::shared_ptr<InstagramClient>& cli,
                         std::string cursor, int pages, uint64_t userGen) {
  if (pages >= kIGSyncPages || cursor.empty() || ctx->done()) return;
  {
    MutexLock l(store().mu);
    if (store().Threads.size() >= kIGSyncEnoughThreads) return;
  }
  runTasks_.spawnAfter(ctx, kIGSyncPagePause, [this, ctx, cli, cursor, pages, userGen] {
    IGThreadListVars v;
    v.count = kIGSyncThreadsPerPage;
    v.cursor = cursor;
    v.viewerMessagingId = igMe();
    auto r = cli->threadList(ctx, v);
    if (!r || !r->page) return;
    igApplyThreads(r->page->threads, userGen);
    if (!r->page->hasNext) return;
    igSyncPage(ctx, cli, r->page->endCursor, pages + 1, userGen);
  });
}

bool Account::igEnsureThread(const ContextPtr& ctx, InstagramClient& cli,
                             const std::string& threadId) {
  if (threadId.empty()) return false;
  Store& st = store();
  bool had = false;
  {
    MutexLock l(st.mu);
    const Thread* t = st.findThread(threadId);
    had = t != nullptr;
    if (t && !t->IGLong.empty() && !t->Name.empty()) return true;
  }
  const SteadyTime now = b_.clock().steadyNow();
  {
    MutexLock l(mu_);
    auto it = igFailedAt_.find(threadId);
    if (it != igFailedAt_.end() && now - it->second < kIGFailureMemory) return had;
  }

  auto r = cli.threadDetail(Context::withTimeout(ctx, kIGRequestLimit), detailOf(threadId));
  if (!r) {
    log_.debug("Không lấy được thông tin chat Instagram",
               {{"err", r.error().text()}, {"tid", threadId}});
    MutexLock l(mu_);
    std::erase_if(igFailedAt_, [&](const auto& e) { return now - e.second >= kIGFailureMemory; });
    igFailedAt_[threadId] = now;
    return had;
  }
  const IGThread* rec = recordOf(r);
  if (!rec) return had;

  const int64_t me = igMe();
  const int64_t nowSec = b_.clock().unixSeconds();
  MutexLock l(st.mu);
  Thread& t = igThreadInfo(st, *rec, me);
  if (rec->messages) {
    for (const auto& m : rec->messages->messages) {
      if (auto msg = igConvert(m, me, nowSec)) st.addMsg(t, std::move(*msg));
    }
    notePageStart(t, *rec->messages);
  }
  st.markDirty();
  return true;
}

void Account::igRefreshThread(const ContextPtr& ctx, const std::shared_ptr<InstagramClient>& cli,
                              const std::string& threadId) {
  {
    MutexLock l(store().mu);
    if (Thread* t = store().findThread(threadId)) t->Name.clear();
  }
  igEnsureThread(ctx, *cli, threadId);
}

void Account::igCatchUpChats(const ContextPtr& ctx, uint64_t userGen) {
  auto cli = igClient();
  if (!cli) return;
  const int64_t now = b_.clock().unixSeconds();
  std::vector<std::pair<int64_t, std::string>> dated;
  {
    MutexLock l(store().mu);
    for (const auto& [key, t] : store().Threads) {
      if (t.Date >= now - kIGCatchUpWindowSeconds) dated.emplace_back(t.Date, t.TID);
    }
  }
  std::sort(dated.begin(), dated.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  if (dated.size() > kIGCatchUpChats) dated.resize(kIGCatchUpChats);
  auto c = std::make_shared<IGCatchUp>();
  c->cli = std::move(cli);
  c->userGen = userGen;
  c->me = igMe();
  for (auto& d : dated) c->tids.push_back(std::move(d.second));
  igCatchUpStep(ctx, std::move(c));
}

void Account::igCatchUpStep(const ContextPtr& ctx, std::shared_ptr<IGCatchUp> c) {
  const ViewCtx v = viewCtx();
  while (c->next < c->tids.size()) {
    // A reconnect or stop replaced the client: a newer catch-up (or none) takes over.
    if (ctx->done() || igClient() != c->cli) return;
    const std::string& tid = c->tids[c->next++];
    auto r = c->cli->threadDetail(Context::withTimeout(ctx, kIGRequestLimit), detailOf(tid));
    const IGThread* rec = recordOf(r);
    if (!rec) continue;

    std::vector<nlohmann::json> events;
    {
      Store& st = store();
      const int64_t nowSec = b_.clock().unixSeconds();
      MutexLock l(st.mu);
      if (st.userGen != c->userGen) return;
      Thread& t = igThreadInfo(st, *rec, c->me);
      const size_t had = t.Msgs.size();
      const int64_t newest = had == 0 ? 0 : t.Msgs.back().Date;
      if (rec->messages) {
        const auto& msgs = rec->messages->messages;
        // Oldest first, so the announcements come out in order.
        for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
          auto m = igConvert(*it, c->me, nowSec);
          if (!m) continue;
          nameSender(st, *m);
          Msg copy = *m;
          if (!st.addMsg(t, std::move(*m)) || had == 0 || copy.Date < newest) continue;
          if (copy.Out) {
            t.Unread = 0;
          } else {
            ++t.Unread;
          }
          events.push_back(msgEvent(t, copy, v));
        }
        notePageStart(t, *rec->messages);
      }
      st.markDirty();
    }
    for (const auto& e : events) b_.emit(e);
    if (c->next < c->tids.size()) {
      runTasks_.spawnAfter(ctx, kIGCatchUpPause, [this, ctx, c] { igCatchUpStep(ctx, c); });
    }
    return;
  }
}

bool Account::igFetchOlder(const ContextPtr& ctx, const std::string& threadId) {
  auto cli = igClient();
  if (!cli) return false;
  Store& st = store();
  std::string cursor, tid;
  size_t had = 0;
  {
    MutexLock l(st.mu);
    const Thread* t = st.findThread(threadId);
    if (!t || t->NoMore) return false;
    cursor = t->IGCursor;
    tid = t->TID;
    had = t->Msgs.size();
  }
  ContextPtr limited = Context::withTimeout(ctx, kIGRequestLimit);
  const int64_t me = igMe();
  std::optional<IGMessagePage> page;
  if (!cursor.empty()) {
    IGMessageListVars v;
    v.after = cursor;
    v.first = kIGMessagesPerPage;
    v.threadId = tid;
    v.initialMessageCount = kIGMessagesPerPage;
    auto r = cli->messageList(limited, v);
    if (!r || !r->page) {
      log_.debug("Không tải được tin cũ Instagram",
                 {{"err", r ? "no page" : r.error().text()}, {"tid", threadId}});
      return false;
    }
    page = std::move(r->page);
  } else {
    auto r = cli->threadDetail(limited, detailOf(tid));
    const IGThread* rec = recordOf(r);
    if (!rec) {
      log_.debug("Không tải được tin Instagram",
                 {{"err", r ? "no thread" : r.error().text()}, {"tid", threadId}});
      return false;
    }
    MutexLock l(st.mu);
    igThreadInfo(st, *rec, me);
    page = rec->messages;
  }

  const int64_t nowSec = b_.clock().unixSeconds();
  MutexLock l(st.mu);
  Thread* t = st.findThread(threadId);
  if (!t) return false;
  if (!page) {
    t->NoMore = true;
    st.markDirty();
    return false;
  }
  RecentIds ids(t->Msgs);
  size_t after = 0;
  // Oldest first: the store keeps a page's order within a second that way.
  for (auto it = page->messages.rbegin(); it != page->messages.rend(); ++it) {
    auto m = igConvert(*it, me, nowSec);
    if (!m) continue;
    nameSender(st, *m);
    st.addHistoryMsg(*t, std::move(*m), ids, &after);
  }
  t->IGCursor = page->endCursor;
  if (!page->hasNext || page->endCursor.empty()) t->NoMore = true;
  const bool more = t->Msgs.size() > had;
  // The host may page on past what the file keeps: memory holds on to what was fetched.
  if (more) t->Paged = true;
  st.markDirty();
  return more;
}

}  // namespace mx
