// The per-account chat store: chats, their recent messages, contacts and the mapping of
// ordinary thread keys to the secure chats that replaced them, kept in memory and saved
// whole to store.json.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/timer.h"
#include "store/msg.h"

namespace mx {

// Message kinds (Msg::kind); plain text has none.
inline constexpr std::string_view kKindPhoto = "photo";
inline constexpr std::string_view kKindVideo = "video";
inline constexpr std::string_view kKindAudio = "audio";
inline constexpr std::string_view kKindFile = "file";
inline constexpr std::string_view kKindSticker = "sticker";
inline constexpr std::string_view kKindLink = "link";
inline constexpr std::string_view kKindSystem = "system";

// Placeholder texts shown for messages without text, by kind.
inline constexpr std::string_view kPreviewPhoto = "[Ảnh]";
inline constexpr std::string_view kPreviewVideo = "[Video]";
inline constexpr std::string_view kPreviewAudio = "[Tin nhắn thoại]";
inline constexpr std::string_view kPreviewFile = "[Tệp]";
inline constexpr std::string_view kPreviewSticker = "[Nhãn dán]";
inline constexpr std::string_view kPreviewLink = "[Liên kết]";
// Text shown for a message that arrived already unsent.
inline constexpr std::string_view kUnsentText = "Tin nhắn đã thu hồi";

// Msg::gone values: content kept after the sender unsent it or the service removed it.
inline constexpr std::string_view kGoneUnsent = "unsent";
inline constexpr std::string_view kGoneRemoved = "removed";

// Size limits applied before each save.
inline constexpr size_t kMaxThreads = 400;
inline constexpr size_t kMaxMsgsDirect = 300;
inline constexpr size_t kMaxMsgsGroup = 150;
// A chat paged back past its limit keeps this many in memory (the file still gets the limit),
// so the host's paging doesn't lose its place when a save trims the chat.
inline constexpr size_t kMaxMsgsPaged = 3000;
// addMsg looks for a duplicate id among this many newest messages.
inline constexpr size_t kDupWindow = 400;
// Received message texts, edited texts and chat previews are cut to this many bytes, on a
// character boundary.
inline constexpr size_t kMaxTextBytes = 64u << 10;
// Delay between the first unsaved change and its save.
inline constexpr std::chrono::milliseconds kSaveDelay{2000};

struct Thread {
  std::string TID;  // equal to the key under which the thread is filed
  bool Group = false;
  bool E2EE = false;
  std::string FBKey;  // secure chat: the ordinary thread key it replaced
  std::string Name;
  std::string Avatar;
  std::string Last;    // preview of the newest message
  int64_t Date = 0;    // newest activity, Unix seconds
  int64_t ReadTS = 0;  // own read watermark, Unix milliseconds
  int Unread = 0;
  bool Pending = false;
  bool NoMore = false;
  // Non-zero while a gap is open: messages dated after this (Unix seconds) may be missing below
  // newer stored ones, until the service's pages reach back to it.
  int64_t GapFrom = 0;
  // Not saved: older history was fetched into this chat since the store was opened.
  bool Paged = false;
  std::vector<Msg> Msgs;  // ascending Date; equal dates in the order added
  std::set<std::string> Members;
  std::string IGKey;
  std::string IGLong;
  std::string IGCursor;
};

struct Contact {
  std::string Name;
  std::string Avatar;
};

// Hash and equality that let the maps be searched with a string_view.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <class V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

using ThreadMap = StringMap<Thread>;
using ContactMap = StringMap<Contact>;
using HybridMap = StringMap<std::string>;

// The ids among the newest kDupWindow messages of one thread, as tags (Msg::idTag) in
// the order of the list, so that looking for a duplicate reads a few cache lines instead of
// one per message. It stays true only while the list changes through Store::addMsg with this
// index; a caller adding many messages under one holding of the store lock builds one per
// thread and drops it before anything else changes the list.
class RecentIds {
 public:
  explicit RecentIds(const std::vector<Msg>& msgs);

  // Position in msgs of the newest message with this id among the newest kDupWindow, or npos.
  size_t find(const std::vector<Msg>& msgs, std::string_view id) const;
  // A message with this id was inserted into the list at pos.
  void inserted(size_t pos, std::string_view id);
  // False when msgs changed in length behind the index's back.
  bool covers(const std::vector<Msg>& msgs) const { return base_ + tags_.size() == msgs.size(); }

  static constexpr size_t npos = static_cast<size_t>(-1);

 private:
  // Position of tags_[0] in the list. Messages before it are outside the window and, as the list
  // only grows while an index is in use, can never come back into it.
  size_t base_ = 0;
  std::vector<uint32_t> tags_;
};

class Store;
// Reads dir/store.json; a missing or malformed file gives an empty store, and a file that
// exists but can't be used is reported with one warning on log. A store.json.tmp left by a
// save that never finished is removed. Saves are scheduled on sched, which must outlive the
// store's pending timers; save failures are reported on log.
std::shared_ptr<Store> OpenStore(const std::filesystem::path& dir, Scheduler& sched,
                                 Logger log = Logger(LogLevel::kDisabled));

class Store : public std::enable_shared_from_this<Store> {
  struct Token {};

 public:
  Store(Token, std::filesystem::path path, Scheduler& sched, Logger log);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Guards every field below and every record reachable from them.
  Mutex mu;

  ThreadMap Threads GUARDED_BY(mu);
  ContactMap Contacts GUARDED_BY(mu);
  HybridMap Hybrid GUARDED_BY(mu);  // ordinary thread key -> secure chat id
  // Counts the times the store was emptied for another user. Work begun for one user notes it
  // first and applies its results only while it is unchanged, so nothing fetched for the
  // previous user lands in the next one's chats.
  uint64_t userGen GUARDED_BY(mu) = 0;

  const std::filesystem::path& path() const { return file_.path(); }

  // Writes store.json when something changed since the last save. Takes the lock to prune and
  // encode, and writes the file after releasing it. A save already under way is waited for, so
  // when Flush returns the newest snapshot is on disk. When encoding, writing or renaming fails,
  // the changes stay unsaved, the save timer is armed again and the failure is returned for the
  // caller to report.
  Outcome Flush() EXCLUDES(mu, saveMu_);

  // Records a change; the first change after a save schedules the next save kSaveDelay later.
  void markDirty() REQUIRES(mu);
  // Empties the store for another user and starts a new userGen.
  void clearForNewUser() REQUIRES(mu);
  // No save writes the file any more: its directory is being deleted, and a new account of the
  // same name may already own the path.
  void close() EXCLUDES(mu, saveMu_);
  // The secure chat that replaced id, or id itself.
  std::string resolve(std::string_view id) const REQUIRES(mu);
  // The thread filed under resolve(id), created empty when absent (not marked dirty).
  Thread& thread(std::string_view id) REQUIRES(mu);
  // The thread filed under resolve(id). When absent, a new one (marked dirty) dated now, with
  // the name and picture of the contact filed under id itself.
  Thread& openThread(std::string_view id, int64_t now) REQUIRES(mu);
  // The thread filed under resolve(id), or null; never creates one.
  Thread* findThread(std::string_view id) REQUIRES(mu);
  const Thread* findThread(std::string_view id) const REQUIRES(mu);
  // Adds msg, or updates the message with its id among the newest kDupWindow. True only when a
  // new message was inserted.
  bool addMsg(Thread& t, Msg msg) REQUIRES(mu);
  // addMsg for a caller adding many messages: ids, built for t, finds the duplicate and is kept
  // up to date. Returns the inserted message, or null when an existing one was updated.
  Msg* addMsg(Thread& t, Msg msg, RecentIds& ids) REQUIRES(mu);
  // addMsg for the messages of a page of history, in the page's order (oldest first). Within
  // one second the page's order is kept, and a message goes before the stored messages of its
  // second unless the page placed one of them before it: a page of older history must not land
  // after newer messages sent in the same second. *after is where the page's previous message
  // ended up, plus one (0 for the first). The duplicate is looked for among the newest
  // kDupWindow and among the messages of the same second, wherever they are.
  Msg* addHistoryMsg(Thread& t, Msg msg, RecentIds& ids, size_t* after) REQUIRES(mu);
  // Applies a read watermark (Unix milliseconds) to the chat filed under resolve(id).
  void markRead(std::string_view id, int64_t readMs) REQUIRES(mu);
  // Replaces the text of the first message found with this id.
  void editMsg(std::string_view msgID, std::string_view text) REQUIRES(mu);
  // Completes placeholder names and missing pictures of one-to-one chats from Contacts.
  void fillFromContacts() REQUIRES(mu);
  // Drops the oldest chats beyond kMaxThreads and the oldest messages beyond each chat's limit.
  void prune() REQUIRES(mu);

 private:
  friend std::shared_ptr<Store> OpenStore(const std::filesystem::path&, Scheduler&, Logger);

  // addMsg once the duplicate is known: updates msgs[dup], or with dup == RecentIds::npos
  // inserts msg. Returns the position inserted at, or npos after an update.
  size_t placeMsg(Thread& t, Msg&& msg, size_t dup) REQUIRES(mu);
  // Inserts msg at pos, which must keep the dates ascending.
  void insertAt(Thread& t, Msg&& msg, size_t pos) REQUIRES(mu);
  // Starts a save timer.
  void armTimer() REQUIRES(mu);
  // After a failed save: the changes stay unsaved and a timer retries kSaveDelay later.
  void retryLater() REQUIRES(mu);
  // The save timer's work: Flush, with one warning for a run of failures.
  void flushFromTimer() EXCLUDES(mu, saveMu_);
  Outcome save() REQUIRES(saveMu_) EXCLUDES(mu);

  Scheduler& sched_;
  const Logger log_;
  AtomicFile file_;

  // Held for a whole save, before mu, so saves run one at a time.
  Mutex saveMu_;
  bool failing_ GUARDED_BY(saveMu_) = false;  // the last save failed

  bool dirty_ GUARDED_BY(mu) = false;
  bool closed_ GUARDED_BY(mu) = false;
  bool saveTm_ GUARDED_BY(mu) = false;    // a save timer started by markDirty is pending
  int timersPending_ GUARDED_BY(mu) = 0;  // all save timers not yet fired
  uint64_t snapshots_ GUARDED_BY(mu) = 0;
  size_t lastSize_ GUARDED_BY(saveMu_) = 0;  // bytes of the last encoding, to size the next
};

// How many messages of t the file keeps.
inline size_t savedMsgLimit(const Thread& t) { return t.Group ? kMaxMsgsGroup : kMaxMsgsDirect; }

// The preview text of a message, as shown in a chat's Last.
std::string preview(const Msg& m);
// The same without a copy: a view of m's text or of a constant.
std::string_view previewView(const Msg& m);
// True for an empty name or a generic placeholder such as "Facebook User" (any case, trimmed).
bool badName(std::string_view name);

}  // namespace mx
