// The sandbox's world: people, their cookies and contacts, threads with messages, live
// connections, scripted faults and what clients sent. One lock guards it all; every change that
// a user's devices must see is rendered per recipient and queued on their live connections.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/mutex.h"

namespace mx::sandbox {

using nlohmann::json;

struct Person {
  int64_t id = 0;
  std::string name;
  std::string avatar;
  // Cookies that log this person in; empty for people who only exist as contacts.
  std::map<std::string, std::string> cookies;
  std::vector<std::string> oldXs;      // rotated-out xs values still accepted
  std::string platform = "messenger";  // web variant the cookies work on: messenger, facebook
  std::set<int64_t> contacts;
};

struct Attachment {
  enum class Kind { kBlob, kSticker, kXma, kPlain };
  Kind kind = Kind::kBlob;
  int64_t blobType = 0;
  std::string previewUrl, playableUrl, fileName, imageUrl, titleText, actionUrl;
};

struct Message {
  std::string id;
  int64_t sender = 0;
  std::string text;
  int64_t timestampMs = 0;
  std::string replyTo;
  bool unsent = false;
  bool admin = false;
  std::vector<Attachment> attachments;
  std::map<int64_t, std::string> reactions;  // user id -> reaction
};

struct Thread {
  int64_t key = 0;
  int64_t type = 1;
  std::string name;
  std::string picture;
  std::string folder = "inbox";
  std::vector<int64_t> participants;
  std::map<int64_t, int64_t> readMs;  // participant -> own read watermark
  std::set<int64_t> hiddenFor;        // users who deleted the thread
  std::vector<Message> messages;      // oldest first
  int64_t lastActivityMs = 0;
  std::string snippet;
};

struct Fault {
  std::string op;  // inbox, live, tasks, threads, upload, register
  std::string kind;
  int64_t code = 0;
  std::string url;
  std::string message;
  int64_t delayMs = 0;
  int64_t user = 0;  // 0: any caller
  int count = 1;
};

// One open live stream.
struct LiveConn {
  uint64_t id = 0;
  int64_t user = 0;
  std::string clientId;
  std::deque<std::string> frames;  // complete lines, newline included
  enum class End { kNone, kDrop, kClose } end = End::kNone;
};

// The service's numbers the sandbox needs.
inline constexpr int64_t kBlobTypeFile = 1;
inline constexpr int64_t kBlobTypeImage = 2;
inline bool isOneToOneType(int64_t type) {
  return type == 1 || type == 7 || type == 10 || type == 13 || type == 15 || type == 201;
}

// Rows of the sync table JSON.
json contactRow(const Person& p);
json threadRow(const Thread& t, int64_t forUser);
// Appends the message's row under `kind` ("insertMessage"/"upsertMessage") and its
// attachment rows to `table`.
void addMessageRows(json& table, const Thread& t, const Message& m, const char* kind);
void addRow(json& table, const char* kind, json row);

class World {
 public:
  // baseUrl: where the sandbox serves media, for attachment URLs.
  World(int64_t nowMs, std::string baseUrl);

  // ---- set-up (control API and seeding) ----
  int64_t addPerson(Person p) EXCLUDES(mu_);
  // Makes b a contact of a (and a of b).
  bool addContact(int64_t a, int64_t b) EXCLUDES(mu_);
  // Returns the thread key; 0 when a participant is unknown.
  int64_t addThread(Thread t) EXCLUDES(mu_);
  std::optional<Person> person(int64_t id) const EXCLUDES(mu_);
  json describe() const EXCLUDES(mu_);

  // ---- authentication ----
  // The user the cookies log in, or the error object to answer.
  struct Auth {
    int64_t user = 0;
    json error;  // null when logged in
  };
  Auth authenticate(const std::map<std::string, std::string>& cookies,
                    const std::string& platform) const EXCLUDES(mu_);
  // Cookies of the user that differ from what the client sent.
  json cookieUpdates(int64_t user, const std::map<std::string, std::string>& sent) const
      EXCLUDES(mu_);
  bool rotateXs(int64_t user, const std::string& xs, bool revokeOld) EXCLUDES(mu_);

  // ---- the Messenger protocol ----
  json inbox(int64_t user) EXCLUDES(mu_);
  // Older threads than `before` (null: from the newest).
  json olderThreads(int64_t user, const json& before) EXCLUDES(mu_);
  // Runs a batch of tasks; returns {"table":...} or {"error":...}.
  json runTasks(int64_t user, const std::string& clientId, const json& tasks) EXCLUDES(mu_);
  json upload(int64_t user, int64_t thread, const std::string& name, const std::string& mime,
              size_t size) EXCLUDES(mu_);
  json registerDevice(int64_t user) EXCLUDES(mu_);

  // ---- live connections ----
  std::shared_ptr<LiveConn> openLive(int64_t user, const std::string& clientId) EXCLUDES(mu_);
  void closeLive(const std::shared_ptr<LiveConn>& c) EXCLUDES(mu_);
  // Waits up to waitMs for frames; moves them into out. Returns the connection's end state
  // (kNone while it stays open). Returns kClose when the world is shutting down.
  LiveConn::End takeFrames(const std::shared_ptr<LiveConn>& c, int waitMs,
                           std::vector<std::string>& out) EXCLUDES(mu_);
  // Ends the user's streams: abruptly (transient) or after an error frame (permanent).
  int dropLive(int64_t user, bool permanent, const json& error) EXCLUDES(mu_);
  int pushRaw(int64_t user, const std::string& line) EXCLUDES(mu_);
  int liveCount(int64_t user) const EXCLUDES(mu_);

  // ---- the other side (control API) ----
  // Each returns {"ok":...} data or {"error": text} for a 4xx.
  json deliver(const json& desc) EXCLUDES(mu_);
  json react(int64_t thread, const std::string& mid, int64_t user, const std::string& reaction)
      EXCLUDES(mu_);
  json edit(int64_t thread, const std::string& mid, const std::string& text) EXCLUDES(mu_);
  json removeMessage(int64_t thread, const std::string& mid, bool unsend) EXCLUDES(mu_);
  json markRead(int64_t thread, int64_t user, int64_t watermarkMs) EXCLUDES(mu_);
  json rename(int64_t thread, const std::string& name) EXCLUDES(mu_);
  json deleteThread(int64_t thread, int64_t user) EXCLUDES(mu_);
  json mapSecure(int64_t thread, int64_t secureId, bool group) EXCLUDES(mu_);

  // ---- faults and records ----
  void addFault(Fault f) EXCLUDES(mu_);
  void clearFaults() EXCLUDES(mu_);
  // Consumes one use of the first fault matching op and user.
  std::optional<Fault> takeFault(const std::string& op, int64_t user) EXCLUDES(mu_);
  json tasks(int64_t user) const EXCLUDES(mu_);
  json uploads(int64_t user) const EXCLUDES(mu_);
  void clearRecords() EXCLUDES(mu_);

  // Sleeps up to ms; false when the world is shutting down.
  bool sleepMs(int64_t ms) EXCLUDES(mu_);
  void shutdown() EXCLUDES(mu_);

  // Time for new messages: the real clock, but never going backwards.
  int64_t nowMs() EXCLUDES(mu_);

 private:
  int64_t nowLocked() REQUIRES(mu_);
  Thread* threadLocked(int64_t key) REQUIRES(mu_);
  // The user's thread; with open, a first send to a contact creates the one-to-one thread.
  Thread* userThreadLocked(int64_t user, int64_t key, bool open) REQUIRES(mu_);
  bool visibleLocked(const Thread& t, int64_t user) const REQUIRES(mu_);
  std::string nextMessageIdLocked() REQUIRES(mu_);
  std::string cursorLocked(int64_t user) REQUIRES(mu_);
  // Queues a table frame on every live connection of the users, except the sending client's.
  // render(user) builds the table for one recipient.
  template <class F>
  void pushLocked(const std::vector<int64_t>& users, const std::string& exceptClient, F render)
      REQUIRES(mu_);
  const Message& addMessageLocked(Thread& t, Message m) REQUIRES(mu_);
  json messagePageLocked(const Thread& t, int64_t beforeMs, const std::string& beforeId)
      REQUIRES(mu_);
  void addContactsLocked(json& table, const Thread& t, std::set<int64_t>& seen) REQUIRES(mu_);
  json runTaskLocked(int64_t user, const std::string& clientId, const json& task, json& table)
      REQUIRES(mu_);

  const std::string baseUrl_;
  mutable Mutex mu_;
  CondVar cv_;
  bool stopping_ GUARDED_BY(mu_) = false;
  int64_t lastMs_ GUARDED_BY(mu_) = 0;
  std::map<int64_t, Person> people_ GUARDED_BY(mu_);
  std::map<int64_t, Thread> threads_ GUARDED_BY(mu_);
  std::map<int64_t, int64_t> hybrid_ GUARDED_BY(mu_);  // ordinary key -> secure id
  std::map<int64_t, uint64_t> syncSeq_ GUARDED_BY(mu_);
  std::vector<Fault> faults_ GUARDED_BY(mu_);
  std::vector<json> tasks_ GUARDED_BY(mu_);
  std::vector<json> uploads_ GUARDED_BY(mu_);
  std::map<uint64_t, std::shared_ptr<LiveConn>> live_ GUARDED_BY(mu_);
  uint64_t nextLive_ GUARDED_BY(mu_) = 1;
  uint64_t nextMessage_ GUARDED_BY(mu_) = 1;
  int64_t nextGroupKey_ GUARDED_BY(mu_) = 7'000'000'001;
  int64_t nextUpload_ GUARDED_BY(mu_) = 880'000'001;
  int64_t nextDevice_ GUARDED_BY(mu_) = 11;
};

// Seeds the demo world (a user with a few Vietnamese chats and contacts).
void seedDemo(World& w, int64_t nowMs);

}  // namespace mx::sandbox
