// Catch-up after a (re)connection, and one page of older messages for a chat.
//
// Both ask the client for a page of messages and apply it quietly; the catch-up then announces
// itself what arrived while the account was offline. A connection's first table gets the same
// treatment: it holds the newest messages of the busiest chats, so whatever came while the
// service was stopped is in it, and applying it quietly would leave the host unaware.
//
// A newest page that doesn't reach back to what the chat held leaves a gap: more messages came
// than one page holds. The chat is then paged back, older page by older page, until a page meets
// a stored message, the service has nothing older, or the chat's store limit is reached; only
// then is what was new announced, oldest first.
#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "account/account.h"
#include "account/start_register.h"
#include "base/fold.h"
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
// activity as known before the fetch; older ones are history, stored silently. Of a chat the
// store held no message of, only those after what it knew are news.
constexpr int64_t kAnnounceSlackSeconds = 60;
// After every page that arrived.
constexpr std::chrono::milliseconds kCatchUpPause = 300ms;
// Every page request, whatever its caller's context allows.
constexpr std::chrono::milliseconds kFetchDeadline = 15s;
// The client's sync database of the main inbox, whose cursor goes with every fetch.
constexpr int kMainSyncDatabase = 1;
// Paging back over a gap: at most this many older pages for one chat (15 pages of 20 reach the
// 300 messages a one-to-one chat keeps), and this many for all the chats of one catch-up or
// first table together.
constexpr int kGapPagesPerChat = 15;
constexpr int kGapPagesPerRun = 60;

StartRegister& catchUpStarts() {
  static StartRegister starts(kCatchUpSpacing);
  return starts;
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
};

// The ordinary chats active in the window, newest first, at most kCatchUpChats.
std::vector<Candidate> catchUpCandidates(Store& st, int64_t now) EXCLUDES(st.mu) {
  std::vector<std::pair<int64_t, Candidate>> dated;
  {
    MutexLock l(st.mu);
    for (const auto& [tid, t] : st.Threads) {
      if (t.E2EE || now - t.Date > kCatchUpWindowSeconds) continue;
      int64_t key = decimalOrZero(t.FBKey.empty() ? t.TID : t.FBKey);
      if (key != 0) dated.push_back({t.Date, {tid, key}});
    }
  }
  std::sort(dated.begin(), dated.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  if (dated.size() > kCatchUpChats) dated.resize(kCatchUpChats);
  std::vector<Candidate> out;
  for (auto& d : dated) out.push_back(std::move(d.second));
  return out;
}

// What a chat held before a page of its newest messages was applied.
struct ChatBefore {
  std::string tid;
  int64_t key = 0;
  std::unordered_set<std::string> ids;
  int64_t newsSince = 0;  // the messages it lacked from this date on are news
  // What a page must reach: the date of its newest stored message, or without one its last
  // activity. A chat known to have had neither is paged back to its start (within the bounds):
  // all it holds now came since.
  int64_t newest = 0;
  int unread = 0;
  size_t limit = 0;  // messages the file keeps for it
};

// Messages a chat keeps in the file at most, whatever its kind.
constexpr size_t kLargestChatLimit = 300;

std::optional<ChatBefore> chatBefore(Store& st, std::string_view tid, int64_t key) REQUIRES(st.mu) {
  const Thread* t = st.findThread(tid);
  if (!t) return std::nullopt;
  ChatBefore b;
  b.tid = t->TID;
  b.key = key;
  b.unread = t->Unread;
  b.limit = savedMsgLimit(*t);
  if (t->GapFrom != 0) {
    // A gap left open (the service went away before its pages came): the pages must reach back
    // to where it began, whatever the live stream stored above it since.
    for (const Msg& m : t->Msgs) {
      if (m.Date <= t->GapFrom) b.ids.insert(std::string(m.id()));
    }
    b.newest = t->GapFrom;
    b.newsSince = t->GapFrom - kAnnounceSlackSeconds;
    return b;
  }
  for (const Msg& m : t->Msgs) b.ids.insert(std::string(m.id()));
  b.newest = t->Msgs.empty() ? t->Date : t->Msgs.back().Date;
  b.newsSince = t->Msgs.empty() ? t->Date + 1 : t->Date - kAnnounceSlackSeconds;
  return b;
}

// Notes in the chat, and so in the file, that its gap is open: a start that comes before the
// pages have closed it pages back over it again.
void openGap(Store& st, const ChatBefore& b, uint64_t userGen) EXCLUDES(st.mu) {
  // 0 means no gap: a chat known without any date is paged back to its start either way.
  const int64_t from = std::max<int64_t>(b.newest, 1);
  MutexLock l(st.mu);
  if (st.userGen != userGen) return;
  Thread* t = st.findThread(b.tid);
  if (!t || (t->GapFrom != 0 && t->GapFrom <= from)) return;
  t->GapFrom = from;
  st.markDirty();
}

// A chat the store doesn't hold, seen by a store that knew the account's chats up to
// `knownUntil`: its messages after that came while the service was away.
ChatBefore newChatBefore(int64_t key, int64_t knownUntil) {
  ChatBefore b;
  b.tid = std::to_string(key);
  b.key = key;
  b.newest = knownUntil;
  b.newsSince = knownUntil + 1;
  b.limit = kLargestChatLimit;
  return b;
}

// The newest activity of any chat of the store: up to then the service was there to see it.
int64_t knownUntil(const Store& st) REQUIRES(st.mu) {
  int64_t until = 0;
  for (const auto& [tid, t] : st.Threads) until = std::max(until, t.Date);
  return until;
}

// What one page of a chat's messages says about the gap behind it.
struct PageFacts {
  bool reached = true;  // it meets what the chat held, or there is nothing older to fetch
  size_t count = 0;
  int64_t oldestMs = 0;  // the page's oldest message, the reference of the next older page
  std::string oldestId;
};

PageFacts pageFacts(const HistoryPage* page, const ChatBefore& b) {
  PageFacts f;
  if (!page || page->messages.empty()) return f;
  f.count = page->messages.size();
  bool met = false;
  for (const auto& sm : page->messages) {
    const MessageRow& r = sm.row;
    if (f.oldestId.empty() || r.timestampMs < f.oldestMs) {
      f.oldestMs = r.timestampMs;
      f.oldestId = r.messageId;
    }
    // A stored message, or one older than the newest stored: the page overlaps the chat.
    if (b.ids.count(r.messageId) || r.timestampMs / 1000 < b.newest) met = true;
  }
  f.reached = met || !page->range.hasMoreBefore;
  return f;
}

// The chat's page of a table, or null.
const HistoryPage* pageOf(const SyncTable& table, int64_t key) {
  for (const auto& p : table.historyPages) {
    if (p.threadKey == key) return &p;
  }
  return nullptr;
}

// Takes the chat's page out of table; an empty page when it has none.
HistoryPage takePage(SyncTable& table, int64_t key) {
  HistoryPage out;
  out.threadKey = key;
  out.range.threadKey = key;
  auto& pages = table.historyPages;
  auto it = std::find_if(pages.begin(), pages.end(),
                         [&](const HistoryPage& p) { return p.threadKey == key; });
  if (it != pages.end()) {
    out = std::move(*it);
    pages.erase(it);
  }
  return out;
}

// Messages a page added to the store, by id, with their time in Unix milliseconds: the store
// keeps seconds, too coarse to compare with a read mark.
using AddedMsgs = std::unordered_map<std::string, int64_t>;

// Notes in `added` the messages of table among ids (those applying it added).
void noteAdded(const SyncTable& table, const std::vector<std::string>& ids, AddedMsgs& added) {
  if (ids.empty()) return;
  const std::unordered_set<std::string_view> fresh(ids.begin(), ids.end());
  auto note = [&](const SyncMessage& m) {
    if (fresh.count(m.row.messageId)) added[m.row.messageId] = m.row.timestampMs;
  };
  for (const auto& p : table.historyPages) {
    for (const auto& m : p.messages) note(m);
  }
  for (const auto& m : table.newMessages) note(m);
}

// The "message" events for the chat's messages that the pages added (so none that the live
// connection announced meanwhile) and that are not older than b.newsSince, oldest first. The
// unread count becomes what it was before the pages plus each new message from another that
// the chat's read mark doesn't cover; an own message means the chat was read. With gapClosed,
// the chat's gap is no longer open. Nothing, when the store has been emptied for another user
// since userGen.
std::vector<nlohmann::json> announceNew(Store& st, const ChatBefore& b, const AddedMsgs& added,
                                        const ViewCtx& v, uint64_t userGen, bool gapClosed)
    EXCLUDES(st.mu) {
  std::vector<nlohmann::json> events;
  MutexLock l(st.mu);
  if (st.userGen != userGen) return events;
  Thread* t = st.findThread(b.tid);
  if (!t) return events;
  if (gapClosed && t->GapFrom != 0) {
    t->GapFrom = 0;
    st.markDirty();
  }
  // The pages' own thread rows may have marked the chat read, or raised it to one unread as a
  // sign of news; the messages themselves are counted below.
  int unread = t->Unread == 0 ? 0 : b.unread;
  for (const Msg& m : t->Msgs) {
    if (m.Date < b.newsSince) continue;
    auto a = added.find(std::string(m.id()));
    if (a == added.end()) continue;
    if (m.Out) {
      unread = 0;
    } else if (a->second > t->ReadTS) {
      ++unread;
    }
    events.push_back(msgEvent(*t, m, v));
  }
  if (!events.empty()) {
    t->Unread = unread;
    st.markDirty();
  }
  return events;
}

}  // namespace

// A chat whose newest page doesn't reach what it held: what it held, and that page, not applied
// yet.
struct ChatGap {
  std::shared_ptr<const ChatBefore> before;
  HistoryPage newest;
  PageFacts facts;
};

uint64_t Account::storeUserGen() const {
  MutexLock l(store().mu);
  return store().userGen;
}

size_t Account::closeGapAndAnnounce(const ContextPtr& ctx, MessengerClient& cli, ChatGap gap,
                                    int& budget, uint64_t userGen) {
  const ChatBefore& b = *gap.before;
  PageFacts facts = gap.facts;
  size_t fetched = facts.count;
  AddedMsgs added;
  std::vector<HistoryPage> pages;  // newest first
  pages.push_back(std::move(gap.newest));
  // Left open when the paging stops short of the chat's own bounds: a later start or catch-up
  // goes on from where the gap began.
  bool leftOpen = false;
  for (int n = 0; !facts.reached; ++n) {
    const bool chatBound = n == kGapPagesPerChat || fetched >= b.limit;
    if (chatBound || budget <= 0 || ctx->done()) {
      log_.info("Bù tin dừng ở giới hạn trang", {{"thread", b.tid}, {"messages", fetched}});
      leftOpen = !chatBound;
      break;
    }
    --budget;
    auto page = runTask(cli, ctx, fetchTask(cli, b.key, facts.oldestMs, facts.oldestId));
    if (!page) {
      log_.debug("Bù tin lỗi", {{"err", page.error().text()}, {"thread", b.tid}});
      leftOpen = true;
      break;
    }
    if (!*page) break;
    // The rest of the answer (the chat's row, contacts) goes in now; its messages wait below.
    SyncTable rest = std::move(**page);
    HistoryPage older = takePage(rest, b.key);
    std::vector<std::string> ids;
    applyTable(rest, /*quiet=*/true, userGen, &ids);
    noteAdded(rest, ids, added);
    facts = pageFacts(&older, b);
    fetched += facts.count;
    pages.push_back(std::move(older));
    if (facts.count == 0) break;
    ctx->sleep(kCatchUpPause);
  }
  // The pages go in as one, oldest first. Pages applied one by one would each put their
  // messages before the stored ones of the same second, the newest page's first; joined, the
  // order within a second is the service's, and the stored message the oldest page met keeps
  // the new ones after it.
  SyncTable joined;
  HistoryPage& all = joined.historyPages.emplace_back();
  all.threadKey = b.key;
  all.range = pages.back().range;
  all.range.threadKey = b.key;
  for (auto it = pages.rbegin(); it != pages.rend(); ++it) {
    for (auto& m : it->messages) all.messages.push_back(std::move(m));
  }
  std::vector<std::string> ids;
  applyTable(joined, /*quiet=*/true, userGen, &ids);
  noteAdded(joined, ids, added);
  auto events = announceNew(store(), b, added, viewCtx(), userGen, /*gapClosed=*/!leftOpen);
  for (const auto& ev : events) b_.emit(ev);
  return events.size();
}

void Account::applyFirstTable(const SyncTable& table, const ContextPtr& run,
                              const std::shared_ptr<MessengerClient>& cli, uint64_t userGen) {
  // What each chat the table names held before, to tell its news from its history.
  std::vector<ChatGap> chats;
  bool emptyStore = false;
  {
    std::unordered_set<int64_t> keys;
    for (const auto& p : table.historyPages) keys.insert(p.threadKey);
    for (const auto& m : table.newMessages) keys.insert(m.row.threadKey);
    MutexLock l(store().mu);
    if (store().userGen != userGen) return;
    // An empty store is a new login's: everything it gets is history. Otherwise a chat new to
    // the store may have started while the service was away.
    emptyStore = store().Threads.empty();
    const int64_t until = knownUntil(store());
    for (int64_t key : keys) {
      auto b = chatBefore(store(), std::to_string(key), key);
      if (!b && until > 0) b = newChatBefore(key, until);
      if (b) chats.push_back({std::make_shared<const ChatBefore>(std::move(*b)), {}, {}});
    }
  }
  if (chats.empty()) {
    applyTable(table, /*quiet=*/true, userGen);
    // What the account held at its login is on disk at once, not 2 s later: a store still empty
    // after a crash would take what came meanwhile for history.
    if (emptyStore) {
      if (auto saved = store().Flush(); !saved) {
        log_.warn("Lưu kho tin nhắn thất bại, sẽ thử lại", {{"err", saved.error().text()}});
      }
    }
    return;
  }
  // A chat with a gap keeps its page out of the table until the pages behind it are fetched.
  std::optional<SyncTable> rest;
  std::vector<ChatGap> gaps;
  for (ChatGap& c : chats) {
    c.facts = pageFacts(pageOf(table, c.before->key), *c.before);
    if (c.facts.reached) continue;
    if (!rest) rest = table;
    c.newest = takePage(*rest, c.before->key);
    gaps.push_back(c);
  }
  const SyncTable& now = rest ? *rest : table;
  std::vector<std::string> ids;
  applyTable(now, /*quiet=*/true, userGen, &ids);
  AddedMsgs added;
  noteAdded(now, ids, added);
  const ViewCtx v = viewCtx();
  for (const ChatGap& c : chats) {
    if (!c.facts.reached) continue;
    const ChatBefore& b = *c.before;
    for (const auto& ev : announceNew(store(), b, added, v, userGen, /*gapClosed=*/true)) {
      b_.emit(ev);
    }
  }
  if (gaps.empty()) return;
  // Marked now, before any page is asked for: the service may go away first.
  for (const ChatGap& g : gaps) openGap(store(), *g.before, userGen);
  // The pages behind a gap are fetched on a task of their own: the connection goes on.
  runTasks_.spawn([this, run, cli, gaps = std::move(gaps), userGen]() mutable {
    int budget = kGapPagesPerRun;
    size_t announced = 0;
    for (ChatGap& g : gaps) {
      if (run->done()) return;
      announced += closeGapAndAnnounce(run, *cli, std::move(g), budget, userGen);
    }
    log_.info("Bù khoảng trống tin nhắn sau khi kết nối",
              {{"chats", gaps.size()}, {"added", announced}});
  });
}

void Account::catchUp(const ContextPtr& ctx, uint64_t userGen, bool now) {
  // Recorded before anything else, so a catch-up that fails later still counts. A catch-up
  // that comes too soon after the last is put off until the spacing allows it, never dropped;
  // one the live stream asks for (it lost its place) runs at once.
  SteadyTime retryAt{};
  const std::string who = pathToUtf8(dir);
  if (now) {
    catchUpStarts().record(who, b_.clock().steadyNow());
  } else if (!catchUpStarts().tryStart(who, b_.clock().steadyNow(), &retryAt)) {
    {
      MutexLock l(mu_);
      auto waiting = deferredCatchUp_.lock();
      if (waiting && !waiting->done()) return;  // one is waiting already
      deferredCatchUp_ = ctx;
    }
    auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(retryAt - b_.clock().steadyNow());
    runTasks_.spawnAfter(ctx, wait, [this, ctx, userGen] {
      {
        MutexLock l(mu_);
        deferredCatchUp_.reset();
      }
      catchUp(ctx, userGen, false);
    });
    return;
  }
  // Not cut short by the connection: only the account's end stops this wait.
  runTasks_.spawnAfter(life_, kCatchUpSettle, [this, ctx, userGen] {
    if (b_.mode().instagram) {
      igCatchUpChats(ctx, userGen);
      return;
    }
    auto cli = client();
    if (!cli) return;
    Clock& clock = b_.clock();
    auto chats = catchUpCandidates(store(), clock.unixSeconds());

    int budget = kGapPagesPerRun;
    size_t announced = 0;
    for (const auto& c : chats) {
      // A reconnect or stop replaced the client: a newer catch-up (or none) takes over.
      if (client() != cli) return;
      ChatGap gap;
      {
        MutexLock l(store().mu);
        if (store().userGen != userGen) return;
        auto b = chatBefore(store(), c.tid, c.key);
        if (!b) continue;
        gap.before = std::make_shared<const ChatBefore>(std::move(*b));
      }
      auto page = runTask(*cli, ctx, fetchTask(*cli, c.key, clock.unixMillis(), ""));
      if (!page) {
        log_.debug("Bù tin lỗi", {{"err", page.error().text()}, {"thread", c.tid}});
        continue;
      }
      if (*page) {
        SyncTable rest = std::move(**page);
        gap.newest = takePage(rest, c.key);
        gap.facts = pageFacts(&gap.newest, *gap.before);
        applyTable(rest, /*quiet=*/true, userGen);
        if (!gap.facts.reached) openGap(store(), *gap.before, userGen);
      }
      announced += closeGapAndAnnounce(ctx, *cli, std::move(gap), budget, userGen);
      ctx->sleep(kCatchUpPause);
    }
    log_.info("Bù tin Messenger sau khi kết nối", {{"chats", chats.size()}, {"added", announced}});
  });
}

bool Account::fetchOlder(const ContextPtr& ctx, const std::string& threadId) {
  if (b_.mode().instagram) return igFetchOlder(ctx, threadId);
  // Noted before the client is taken: a page of an earlier user's client is then never applied
  // to the next user's chats.
  const uint64_t userGen = storeUserGen();
  auto cli = client();
  if (!cli) return false;

  std::string keyText;
  std::optional<std::pair<int64_t, std::string>> reference;  // (time in ms, message id)
  size_t had = 0;
  {
    MutexLock l(store().mu);
    const Thread* t = store().findThread(threadId);
    if (!t || t->NoMore || store().userGen != userGen) return false;
    keyText = t->E2EE ? t->FBKey : t->TID;
    // Encrypted messages are unknown to the ordinary thread: page back from its own oldest.
    auto oldest =
        std::find_if(t->Msgs.begin(), t->Msgs.end(), [](const Msg& m) { return !m.E2EE; });
    if (oldest != t->Msgs.end()) reference.emplace(oldest->Date * 1000, std::string(oldest->id()));
    had = t->Msgs.size();
  }
  // A secure chat without an ordinary thread behind it has nothing to fetch here.
  int64_t key = decimalOrZero(keyText);
  if (key == 0) return false;

  MessengerTask task = OpenThreadTask{key, kSyncGroupMain};
  if (reference) task = fetchTask(*cli, key, reference->first, std::move(reference->second));
  auto page = runTask(*cli, ctx, std::move(task));
  if (!page) {
    log_.debug("Không tải được tin cũ", {{"err", page.error().text()}, {"thread", threadId}});
    return false;
  }
  if (*page) applyTable(**page, /*quiet=*/true, userGen);

  MutexLock l(store().mu);
  if (store().userGen != userGen) return false;
  Thread* t = store().findThread(threadId);
  if (!t) return false;
  bool more = t->Msgs.size() > had;
  // Saved with the next change; not worth a save of its own.
  if (!more) t->NoMore = true;
  // The host may page on past what the file keeps: memory holds on to what was fetched.
  if (more) t->Paged = true;
  return more;
}

}  // namespace mx
