#include "store/store.h"

#include <algorithm>
#include <exception>
#include <iterator>

#include "base/fs.h"
#include "base/memory.h"
#include "store/account_files.h"
#include "store/store_codec.h"

namespace mx {

std::shared_ptr<Store> OpenStore(const std::filesystem::path& dir, Scheduler& sched, Logger log) {
  auto st = std::make_shared<Store>(Store::Token{}, files::storeFile(dir), sched, std::move(log));
  st->file_.removeLeftover();
  Outcome loaded;
  size_t bytes = 0;
  {
    MutexLock l(st->mu);
    loaded = loadStore(st->path(), st->Threads, st->Contacts, st->Hybrid, &bytes);
  }
  {
    MutexLock l(st->saveMu_);
    st->lastSize_ = bytes;  // sizes the first save's buffer
  }
  // The file stays as it is until a real change is saved over it.
  if (!loaded) {
    st->log_.warn("Tệp kho tin nhắn hỏng hoặc không đọc được",
                  {{"file", pathToUtf8(st->path())}, {"err", loaded.error().text()}});
  }
  return st;
}

Store::Store(Token, std::filesystem::path path, Scheduler& sched, Logger log)
    : sched_(sched), log_(std::move(log)), file_(std::move(path)) {}

void Store::markDirty() {
  if (closed_) return;
  dirty_ = true;
  if (saveTm_) return;
  saveTm_ = true;
  armTimer();
}

void Store::clearForNewUser() {
  Threads.clear();
  Contacts.clear();
  Hybrid.clear();
  ++userGen;
  markDirty();
}

void Store::close() {
  // After a save under way, so none writes once this returns.
  MutexLock s(saveMu_);
  MutexLock l(mu);
  closed_ = true;
  dirty_ = false;
}

void Store::armTimer() {
  ++timersPending_;
  sched_.after(kSaveDelay, [weak = weak_from_this()] {
    if (auto st = weak.lock()) st->flushFromTimer();
  });
}

void Store::retryLater() {
  dirty_ = true;
  // One timer is enough: a pending one retries too.
  if (timersPending_ > 0) return;
  saveTm_ = true;
  armTimer();
}

Outcome Store::Flush() {
  MutexLock s(saveMu_);
  Outcome r = save();
  failing_ = !r.ok();
  return r;
}

void Store::flushFromTimer() {
  {
    MutexLock l(mu);
    --timersPending_;
  }
  MutexLock s(saveMu_);
  bool wasFailing = failing_;
  Outcome r = save();
  failing_ = !r.ok();
  // One warning for a run of failures, however long the disk stays full.
  if (!r && !wasFailing) {
    log_.warn("Lưu kho tin nhắn thất bại, sẽ thử lại",
              {{"file", pathToUtf8(path())}, {"err", r.error().text()}});
  } else if (r && wasFailing) {
    log_.info("Đã lưu được kho tin nhắn", {{"file", pathToUtf8(path())}});
  }
}

Outcome Store::save() {
  // The buffer is sized and its pages touched before the lock is taken: a fresh buffer of tens
  // of megabytes would otherwise fault its pages in while the store is locked.
  std::string out;
  const size_t want = lastSize_ + lastSize_ / 16 + 4096;
  out.reserve(want);
  adviseHugePages(out.data(), out.capacity());
  out.resize(want);
  out.clear();
  uint64_t seq = 0;
  {
    MutexLock l(mu);
    // A timer still pending is left to fire; it finds nothing to write unless something changed.
    saveTm_ = false;
    if (!dirty_ || closed_) return Outcome();
    prune();
    dirty_ = false;
    try {
      encodeStore(Threads, Contacts, Hybrid, out);
    } catch (const std::exception& e) {
      retryLater();
      return Error(std::string("encoding failed: ") + e.what());
    }
    lastSize_ = out.size();
    seq = ++snapshots_;
  }
  Outcome written = file_.write(out, seq);
  if (!written) {
    // The old file stays; the changes wait for the next attempt.
    MutexLock l(mu);
    retryLater();
  }
  return written;
}

std::string Store::resolve(std::string_view id) const {
  if (auto it = Hybrid.find(id); it != Hybrid.end()) return it->second;
  return std::string(id);
}

Thread* Store::findThread(std::string_view id) {
  auto it = Threads.find(resolve(id));
  return it == Threads.end() ? nullptr : &it->second;
}

const Thread* Store::findThread(std::string_view id) const {
  auto it = Threads.find(resolve(id));
  return it == Threads.end() ? nullptr : &it->second;
}

Thread& Store::thread(std::string_view id) {
  if (auto h = Hybrid.find(id); h != Hybrid.end()) id = h->second;
  auto it = Threads.find(id);
  if (it == Threads.end()) {
    std::string key(id);
    it = Threads.emplace(key, Thread{}).first;
    it->second.TID = std::move(key);
  }
  return it->second;
}

Thread& Store::openThread(std::string_view id, int64_t now) {
  if (Thread* t = findThread(id)) return *t;
  Thread& t = thread(id);
  // The contact is filed under the id the host gave, before any secure-chat translation.
  if (auto c = Contacts.find(id); c != Contacts.end()) {
    t.Name = c->second.Name;
    t.Avatar = c->second.Avatar;
  }
  t.Date = now;
  markDirty();
  return t;
}

namespace {

// Position of the newest message with this id among the newest kDupWindow, or npos.
size_t findRecent(const std::vector<Msg>& msgs, std::string_view id) {
  size_t n = msgs.size();
  size_t stop = n > kDupWindow ? n - kDupWindow : 0;
  for (size_t i = n; i > stop; --i) {
    if (msgs[i - 1].id() == id) return i - 1;
  }
  return RecentIds::npos;
}

}  // namespace

RecentIds::RecentIds(const std::vector<Msg>& msgs) {
  size_t n = msgs.size();
  base_ = n > kDupWindow ? n - kDupWindow : 0;
  tags_.reserve(n - base_ + 16);
  // Each record keeps its id's tag: the messages' blocks aren't read.
  for (size_t i = base_; i < n; ++i) tags_.push_back(msgs[i].idTag());
}

size_t RecentIds::find(const std::vector<Msg>& msgs, std::string_view id) const {
  uint32_t tag = Msg::tagOf(id);
  size_t n = msgs.size();
  size_t stop = std::max(base_, n > kDupWindow ? n - kDupWindow : 0);
  for (size_t i = n; i > stop; --i) {
    if (tags_[i - 1 - base_] == tag && msgs[i - 1].id() == id) return i - 1;
  }
  return npos;
}

void RecentIds::inserted(size_t pos, std::string_view id) {
  if (pos < base_) {
    ++base_;  // before the window: everything indexed moved up by one
    return;
  }
  tags_.insert(tags_.begin() + static_cast<std::ptrdiff_t>(pos - base_), Msg::tagOf(id));
}

bool Store::addMsg(Thread& t, Msg msg) {
  size_t dup = findRecent(t.Msgs, msg.id());
  return placeMsg(t, std::move(msg), dup) != RecentIds::npos;
}

Msg* Store::addMsg(Thread& t, Msg msg, RecentIds& ids) {
  if (!ids.covers(t.Msgs)) ids = RecentIds(t.Msgs);  // changed by someone else: start afresh
  size_t dup = ids.find(t.Msgs, msg.id());
  size_t pos = placeMsg(t, std::move(msg), dup);
  if (pos == RecentIds::npos) return nullptr;
  Msg& added = t.Msgs[pos];
  ids.inserted(pos, added.id());
  return &added;
}

size_t Store::placeMsg(Thread& t, Msg&& msg, size_t dup) {
  auto& msgs = t.Msgs;
  if (dup != RecentIds::npos) {
    Msg& old = msgs[dup];
    if (msg.Unsent && !old.Unsent && old.hasContent()) {
      // The sender unsent a message we hold: keep what was said.
      old.setGone(kGoneUnsent);
    } else {
      // The update keeps the message's place, and so its date when the new one would put it
      // out of order (a send stored at our time, echoed with the service's, say): the dates stay
      // ascending for the binary searches and the paging that rely on it.
      const bool fits = (dup == 0 || msgs[dup - 1].Date <= msg.Date) &&
                        (dup + 1 == msgs.size() || msg.Date <= msgs[dup + 1].Date);
      if (!fits) msg.Date = old.Date;
      old = std::move(msg);
    }
    markDirty();
    return RecentIds::npos;
  }
  // Insert after every message not newer than msg, scanning from the newest.
  size_t pos = msgs.size();
  while (pos > 0 && msgs[pos - 1].Date > msg.Date) --pos;
  insertAt(t, std::move(msg), pos);
  return pos;
}

void Store::insertAt(Thread& t, Msg&& msg, size_t pos) {
  // The chat's newest message, by date and then by place.
  if (msg.Date > t.Date || (msg.Date == t.Date && pos == t.Msgs.size())) {
    t.Date = msg.Date;
    t.Last.assign(previewView(msg));
  }
  t.Msgs.insert(t.Msgs.begin() + static_cast<std::ptrdiff_t>(pos), std::move(msg));
  markDirty();
}

Msg* Store::addHistoryMsg(Thread& t, Msg msg, RecentIds& ids, size_t* after) {
  if (!ids.covers(t.Msgs)) ids = RecentIds(t.Msgs);
  auto& msgs = t.Msgs;
  const int64_t date = msg.Date;
  auto lo =
      std::partition_point(msgs.begin(), msgs.end(), [&](const Msg& m) { return m.Date < date; });
  auto hi = std::partition_point(lo, msgs.end(), [&](const Msg& m) { return m.Date == date; });
  size_t dup = ids.find(msgs, msg.id());
  if (dup == RecentIds::npos) {
    auto same = std::find_if(lo, hi, [&](const Msg& m) { return m.id() == msg.id(); });
    if (same != hi) dup = static_cast<size_t>(same - msgs.begin());
  }
  if (dup != RecentIds::npos) {
    placeMsg(t, std::move(msg), dup);
    *after = dup + 1;
    return nullptr;
  }
  const size_t pos = std::clamp(*after, static_cast<size_t>(lo - msgs.begin()),
                                static_cast<size_t>(hi - msgs.begin()));
  const std::string id(msg.id());
  insertAt(t, std::move(msg), pos);
  ids.inserted(pos, id);
  *after = pos + 1;
  return &msgs[pos];
}

void Store::markRead(std::string_view id, int64_t readMs) {
  auto it = Threads.find(resolve(id));
  if (it == Threads.end()) return;
  Thread& t = it->second;
  if (t.ReadTS < readMs) t.ReadTS = readMs;
  if (t.ReadTS / 1000 >= t.Date) t.Unread = 0;
  markDirty();
}

void Store::editMsg(std::string_view msgID, std::string_view text) {
  for (auto& [tid, t] : Threads) {
    for (auto it = t.Msgs.rbegin(); it != t.Msgs.rend(); ++it) {
      if (it->id() == msgID) {
        it->setText(text);
        markDirty();
        return;
      }
    }
  }
}

void Store::fillFromContacts() {
  for (auto& [tid, t] : Threads) {
    if (t.Group) continue;
    bool needName = badName(t.Name);
    if (!needName && !t.Avatar.empty()) continue;
    auto c = Contacts.find(t.TID);
    if (c == Contacts.end()) continue;
    if (needName && !badName(c->second.Name)) {
      t.Name = c->second.Name;
      markDirty();
    }
    if (t.Avatar.empty() && !c->second.Avatar.empty()) {
      t.Avatar = c->second.Avatar;
      markDirty();
    }
  }
}

void Store::prune() {
  if (Threads.size() > kMaxThreads) {
    std::vector<std::pair<int64_t, ThreadMap::iterator>> byDate;
    byDate.reserve(Threads.size());
    for (auto it = Threads.begin(); it != Threads.end(); ++it)
      byDate.emplace_back(it->second.Date, it);
    auto cut = byDate.begin() + kMaxThreads;
    std::nth_element(byDate.begin(), cut, byDate.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    for (auto it = cut; it != byDate.end(); ++it) Threads.erase(it->second);
  }
  for (auto& [tid, t] : Threads) {
    // The file gets the chat's limit either way (see the encoder).
    size_t limit = t.Paged ? kMaxMsgsPaged : savedMsgLimit(t);
    if (t.Msgs.size() <= limit) continue;
    // A fresh list, so the memory of the dropped messages is given back, with room for the
    // next few messages so that each of them doesn't move the whole chat.
    std::vector<Msg> kept;
    kept.reserve(limit + limit / 8);
    kept.insert(kept.end(),
                std::make_move_iterator(t.Msgs.end() - static_cast<std::ptrdiff_t>(limit)),
                std::make_move_iterator(t.Msgs.end()));
    t.Msgs = std::move(kept);
    // The chat's start is gone from the store: the host paging back must reach the platform
    // for what was dropped.
    t.NoMore = false;
  }
}

}  // namespace mx
