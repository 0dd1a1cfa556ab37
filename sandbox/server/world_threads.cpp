// Threads: adding them, listing them (the inbox and older pages), message pages, and the
// changes made to a thread from the other side.
#include <algorithm>
#include <limits>

#include "sandbox/server/world.h"
#include "sandbox/server/world_helpers.h"

namespace mx::sandbox {
namespace {

constexpr size_t kThreadPage = 20;
constexpr size_t kMessagePage = 20;

// Newest first, ties by key.
bool newer(const Thread* a, const Thread* b) {
  // Inbox and olderThreads sort with this, and olderThreads repeats the same comparison to skip
  // what comes before its cursor, so the two must change together. The tie on key gives threads
  // with equal activity a fixed order, without which a page border between them could drop or
  // repeat one.
  if (a->lastActivityMs != b->lastActivityMs) return a->lastActivityMs > b->lastActivityMs;
  return a->key > b->key;
}

}  // namespace

// Null for an unknown key. The result points into threads_, so it must not be used once that entry
// is erased.
Thread* World::threadLocked(int64_t key) {
  auto it = threads_.find(key);
  return it == threads_.end() ? nullptr : &it->second;
}

bool World::visibleLocked(const Thread& t, int64_t user) const {
  return isParticipant(t, user) && !t.hiddenFor.count(user);
}

// Only participation is checked, so a thread the user has hidden is still found here though the
// listings leave it out.
Thread* World::userThreadLocked(int64_t user, int64_t key, bool open) {
  Thread* t = threadLocked(key);
  if (t && isParticipant(*t, user)) return t;
  // A first message to a contact opens the one-to-one thread.
  auto me = people_.find(user);
  // A thread that exists without this user gives null instead of being replaced. Otherwise the key
  // is taken as a person's id and must be among the user's contacts.
  if (t || !open || me == people_.end() || !me->second.contacts.count(key)) return nullptr;
  Thread n;
  n.key = key;
  n.type = 1;
  n.name = people_[key].name;
  n.participants = {user, key};
  return &(threads_[key] = std::move(n));
}

// Returns the stored key, or 0 when a participant is unknown or the key is taken; in both cases no
// thread is stored.
int64_t World::addThread(Thread t) {
  MutexLock l(mu_);
  for (int64_t p : t.participants) {
    if (!people_.count(p)) return 0;
  }
  if (t.key == 0) {
    // One-to-one threads are keyed by the other person, as the service does.
    if (isOneToOneType(t.type) && t.participants.size() == 2) {
      // The order of participants matters: {7, 42} gives key 42, so the owner's side has to come
      // first.
      t.key = t.participants[1];
    } else {
      t.key = nextGroupKey_++;
    }
  }
  if (threads_.count(t.key)) return 0;
  // messagePageLocked relies on this ascending order: it scans for the end of a page by time and
  // reads the range's limits from the first and last message.
  std::sort(t.messages.begin(), t.messages.end(),
            [](const Message& a, const Message& b) { return a.timestampMs < b.timestampMs; });
  // As the messages are sorted, the snippet left at the end is the newest one's. The activity time
  // only rises, so a later value given by the caller stays.
  for (auto& m : t.messages) {
    if (m.id.empty()) m.id = nextMessageIdLocked();
    messageIds_.insert(m.id);
    t.lastActivityMs = std::max(t.lastActivityMs, m.timestampMs);
    t.snippet = snippetOf(m);
  }
  int64_t key = t.key;
  threads_[key] = std::move(t);
  return key;
}

// ---- listing ----

json World::messagePageLocked(const Thread& t, int64_t beforeMs, const std::string& beforeId) {
  json table = json::object();
  // The page is the half-open range [begin, end) of t.messages.
  size_t end = 0;
  auto ref = beforeId.empty() ? t.messages.end()
                              : std::find_if(t.messages.begin(), t.messages.end(),
                                             [&](const Message& m) { return m.id == beforeId; });
  // A known beforeId ends the page just before that message and beforeMs is not used. With an
  // empty or unknown id, the page ends after the last message at or before beforeMs.
  if (ref != t.messages.end()) {
    end = static_cast<size_t>(ref - t.messages.begin());
  } else {
    while (end < t.messages.size() && t.messages[end].timestampMs <= beforeMs) ++end;
  }
  // With 45 messages and end at 45, begin is 25 and more remain; paging on from there gives 5 to
  // 25, then 0 to 5 with has_more_before false.
  size_t begin = end > kMessagePage ? end - kMessagePage : 0;
  for (size_t i = begin; i < end; ++i) addMessageRows(table, t, t.messages[i], "upsertMessage");
  // An empty page still reports a range, with both limits at beforeMs.
  int64_t minMs = begin < end ? t.messages[begin].timestampMs : beforeMs;
  int64_t maxMs = begin < end ? t.messages[end - 1].timestampMs : beforeMs;
  addRow(table, "insertNewMessageRange",
         {{"thread_key", t.key},
          {"min_timestamp_ms", minMs},
          {"max_timestamp_ms", maxMs},
          {"has_more_before", begin > 0}});
  return table;
}

json World::inbox(int64_t user) {
  MutexLock l(mu_);
  // Throws for a user who isn't in people_, so callers have to pass a known one.
  const Person& me = people_.at(user);
  json table = json::object();
  // Keeps a contact listed twice from getting two rows; the same set then goes to
  // addContactsLocked for each thread.
  std::set<int64_t> seen;
  for (int64_t c : me.contacts) {
    if (seen.insert(c).second) addRow(table, "deleteThenInsertContact", contactRow(people_[c]));
  }
  std::vector<const Thread*> list;
  for (const auto& [key, t] : threads_) {
    if (visibleLocked(t, user)) list.push_back(&t);
  }
  std::sort(list.begin(), list.end(), newer);
  json next = nullptr;
  // The cursor names the last thread kept: 20 visible threads leave it null, while 21 set it to
  // the 20th.
  if (list.size() > kThreadPage) {
    list.resize(kThreadPage);
    next = {{"ms", list.back()->lastActivityMs}, {"key", list.back()->key}};
  }
  for (const Thread* t : list) {
    addRow(table, "deleteThenInsertThread", threadRow(*t, user));
    for (int64_t p : t->participants) {
      addRow(table, "addParticipantIdToGroupThread", {{"thread_key", t->key}, {"contact_id", p}});
    }
    addContactsLocked(table, *t, seen);
    if (auto h = hybrid_.find(t->key); h != hybrid_.end()) {
      // The secure thread may have been deleted since it was mapped; is_group is then false.
      const Thread* s = threadLocked(h->second);
      addRow(table, "verifyHybridThreadExists",
             {{"thread_key", t->key},
              {"secure_thread_id", h->second},
              {"is_group", s && !isOneToOneType(s->type)}});
      addRow(table, "updateThreadAuthorityAndMappingWithOTIDFromJID",
             {{"secure_thread_id", h->second}, {"thread_key", t->key}});
    }
    // The largest time and no id select the newest page of messages.
    mergeTable(table, messagePageLocked(*t, std::numeric_limits<int64_t>::max(), ""));
  }
  return {{"user", {{"id", me.id}, {"name", me.name}, {"avatar", me.avatar}}},
          {"cursor", cursorLocked(user)},
          {"threads_next", next},
          {"table", table}};
}

json World::olderThreads(int64_t user, const json& before) {
  MutexLock l(mu_);
  // With the largest value for both, the listing starts from the newest thread.
  int64_t ms = field<int64_t>(before, "ms", std::numeric_limits<int64_t>::max());
  int64_t key = field<int64_t>(before, "key", std::numeric_limits<int64_t>::max());
  std::vector<const Thread*> list;
  for (const auto& [k, t] : threads_) {
    if (!visibleLocked(t, user)) continue;
    // Strictly after the cursor in newer's order: for ms 500 and key 8, a thread at 500 with key 7
    // or at 400 with key 9 is taken, the one at 500 with key 8 is not.
    if (t.lastActivityMs < ms || (t.lastActivityMs == ms && t.key < key)) list.push_back(&t);
  }
  std::sort(list.begin(), list.end(), newer);
  if (list.empty()) return {{"table", nullptr}, {"next", nullptr}};
  json next = nullptr;
  if (list.size() > kThreadPage) list.resize(kThreadPage);
  // Unlike in inbox, the cursor is set even when this page is the last; the call after it finds
  // nothing and returns null for both table and next.
  next = {{"ms", list.back()->lastActivityMs}, {"key", list.back()->key}};
  json table = json::object();
  std::set<int64_t> seen;
  for (const Thread* t : list) {
    addRow(table, "deleteThenInsertThread", threadRow(*t, user));
    for (int64_t p : t->participants) {
      addRow(table, "addParticipantIdToGroupThread", {{"thread_key", t->key}, {"contact_id", p}});
    }
    addContactsLocked(table, *t, seen);
    mergeTable(table, messagePageLocked(*t, std::numeric_limits<int64_t>::max(), ""));
  }
  return {{"table", table}, {"next", next}};
}

// ---- changes from the other side ----

json World::markRead(int64_t key, int64_t user, int64_t wm, bool v2) {
  MutexLock l(mu_);
  Thread* t = threadLocked(key);
  if (!t || !isParticipant(*t, user)) return controlError("unknown thread or user");
  if (wm == 0) wm = nowLocked();
  // The watermark never moves back: with 900 stored, a call with 700 leaves 900, and both the push
  // and the reply carry 900.
  t->readMs[user] = std::max(t->readMs[user], wm);
  int64_t now = t->readMs[user];
  pushLocked({user}, "", [&](int64_t) {
    json tb = json::object();
    addRow(tb, v2 ? "markThreadReadV2" : "markThreadRead",
           {{"thread_key", key}, {"read_watermark_ms", now}});
    return tb;
  });
  return {{"ok", true}, {"read_watermark_ms", now}};
}

json World::rename(int64_t key, const std::string& name) {
  MutexLock l(mu_);
  Thread* t = threadLocked(key);
  if (!t) return controlError("unknown thread");
  t->name = name;
  Thread& th = *t;
  // The row is built anew for each participant, since threadRow depends on who is looking.
  pushLocked(t->participants, "", [&](int64_t u) {
    json tb = json::object();
    addRow(tb, "updateOrInsertThread", threadRow(th, u));
    return tb;
  });
  return {{"ok", true}};
}

json World::deleteThread(int64_t key, int64_t user) {
  MutexLock l(mu_);
  Thread* t = threadLocked(key);
  if (!t) return controlError("unknown thread");
  // A user of 0 means everyone. The participants are copied because the erase below destroys the
  // thread that t points to, and the push still needs them.
  std::vector<int64_t> who = user ? std::vector<int64_t>{user} : t->participants;
  if (user) {
    // The thread itself stays, so the other participants keep it.
    t->hiddenFor.insert(user);
  } else {
    threads_.erase(key);
  }
  pushLocked(who, "", [&](int64_t) {
    json tb = json::object();
    addRow(tb, "deleteThread", {{"thread_key", key}});
    return tb;
  });
  return {{"ok", true}};
}

json World::mapSecure(int64_t key, int64_t secureId, bool group) {
  MutexLock l(mu_);
  Thread* t = threadLocked(key);
  if (!t) return controlError("unknown thread");
  constexpr int64_t kSecureBase = 9'000'000'000'000'000;
  if (secureId == 0) {
    // Checked by subtraction because the sum itself could overflow. A key that passes, such as 42,
    // becomes 9000000000000042.
    if (key > std::numeric_limits<int64_t>::max() - kSecureBase) {
      return controlError("thread key too large for the default secure id; give secure_id");
    }
    secureId = kSecureBase + key;
  }
  // The secure thread must be new, so mapping to the same id a second time fails while that thread
  // exists.
  if (secureId == key || threads_.count(secureId)) return controlError("bad secure thread id");
  // The secure thread takes over the name, picture, participants and activity time, but starts
  // without messages.
  Thread s;
  s.key = secureId;
  s.type = group ? 16 : 15;
  s.name = t->name;
  s.picture = t->picture;
  s.participants = t->participants;
  s.lastActivityMs = t->lastActivityMs;
  std::vector<int64_t> who = t->participants;
  hybrid_[key] = secureId;
  // Refers to the stored thread, as s has been moved from by the time the rows are built.
  Thread& sec = threads_[secureId] = std::move(s);
  pushLocked(who, "", [&](int64_t u) {
    json tb = json::object();
    addRow(tb, "verifyHybridThreadExists",
           {{"thread_key", key}, {"secure_thread_id", secureId}, {"is_group", group}});
    addRow(tb, "updateOrInsertThread", threadRow(sec, u));
    addRow(tb, "updateThreadAuthorityAndMappingWithOTIDFromJID",
           {{"secure_thread_id", secureId}, {"thread_key", key}});
    return tb;
  });
  return {{"ok", true}, {"secure_thread_id", secureId}};
}

}  // namespace mx::sandbox
