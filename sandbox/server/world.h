// The sandbox's world: people, their cookies and contacts, threads with messages, live
// connections, scripted faults and what clients sent. One lock guards it all; every change that
// a user's devices must see is rendered per recipient and queued on their live connections.
//
// The member functions are defined by concern:
//   world.cpp           time, the world's overview, shutdown
//   world_people.cpp    people, contacts, cookies and login
//   world_threads.cpp   threads: listing, pages, changes from the other side
//   world_messages.cpp  messages: delivery, reactions, edits, removal
//   world_tasks.cpp     what clients ask for: tasks, uploads, device registration, records
//   world_live.cpp      live streams and pushing changes onto them
//   world_faults.cpp    scripted faults
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "sandbox/server/fault.h"
#include "sandbox/server/model.h"
#include "sandbox/server/rows.h"
#include "sandbox/server/secure_model.h"

namespace mx::sandbox {

using nlohmann::json;

class World {
 public:
  // baseUrl: where the sandbox serves media, for attachment URLs. liveLog: how many live frames
  // per user are kept for streams that resume from a cursor.
  World(int64_t nowMs, std::string baseUrl, size_t liveLog = kDefaultLiveLog);
  static constexpr size_t kDefaultLiveLog = 1000;

  // ---- set-up (control API and seeding) ----
  // Returns the person's id (a new one for id 0); 0 when the id is taken.
  int64_t addPerson(Person p) EXCLUDES(mu_);
  // Makes b a contact of a (and a of b).
  bool addContact(int64_t a, int64_t b) EXCLUDES(mu_);
  // Changes what is given of name and picture; deleteThenInsertContact to those who know them.
  json updateProfile(int64_t id, const std::optional<std::string>& name,
                     const std::optional<std::string>& avatar) EXCLUDES(mu_);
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
  // platform: the web variant the caller claims; nullopt (an unknown name) matches nobody.
  Auth authenticate(const std::map<std::string, std::string>& cookies,
                    std::optional<Platform> platform) const EXCLUDES(mu_);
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

  // ---- secure chats (world_e2ee.cpp) ----
  // Each returns its answer, or {"error":{...}} (kind "bad_request" for a 400).
  json registerDevice(int64_t user, const json& body) EXCLUDES(mu_);
  bool deviceActive(int64_t user, int32_t device) const EXCLUDES(mu_);
  json chatDevices(int64_t user, int32_t device, const std::string& chat) const EXCLUDES(mu_);
  json bundles(const json& devices) EXCLUDES(mu_);
  json secureSend(int64_t user, int32_t device, const json& body) EXCLUDES(mu_);
  json secureReceipt(int64_t user, int32_t device, const json& body) EXCLUDES(mu_);
  json secureUpload(int64_t user, std::string bytes) EXCLUDES(mu_);
  std::optional<std::string> secureFile(const std::string& path) const EXCLUDES(mu_);
  // The device's stream, replaying the kept frames after `after`; null for a device the user
  // doesn't have or that was removed.
  std::shared_ptr<LiveConn> openDeviceLive(int64_t user, int32_t device, uint64_t after)
      EXCLUDES(mu_);
  // The control API's side.
  json addPeerDevices(int64_t user, int count) EXCLUDES(mu_);
  json peerSend(const json& desc) EXCLUDES(mu_);
  json deviceRaw(int64_t user, int32_t device, const std::string& line) EXCLUDES(mu_);
  json peerMedia(const std::string& data, const std::string& type) EXCLUDES(mu_);
  json readSelf(int64_t user, const std::string& chat, const json& ids, int64_t tsMs) EXCLUDES(mu_);
  json logoutDevice(int64_t user, int32_t device) EXCLUDES(mu_);
  void setNextDevice(int64_t number) EXCLUDES(mu_);
  json secureSent(int64_t user) const EXCLUDES(mu_);
  json secureReceipts(int64_t user) const EXCLUDES(mu_);
  json secureUploads(int64_t user) const EXCLUDES(mu_);

  // ---- live connections ----
  // A stream from `cursor` (empty: from now) begins with every logged frame after it that
  // another client caused; null when the log no longer reaches back to the cursor, or the
  // cursor is none this world gave.
  std::shared_ptr<LiveConn> openLive(int64_t user, const std::string& clientId,
                                     const std::string& cursor = {}) EXCLUDES(mu_);
  void closeLive(const std::shared_ptr<LiveConn>& c) EXCLUDES(mu_);
  // Waits up to waitMs for frames; moves them into out. Returns the connection's end state
  // (kNone while it stays open). Returns kClose when the world is shutting down.
  LiveConn::End takeFrames(const std::shared_ptr<LiveConn>& c, int waitMs,
                           std::vector<std::string>& out) EXCLUDES(mu_);
  // Ends the user's streams: abruptly (transient) or after an error frame (permanent).
  int dropLive(int64_t user, bool permanent, const json& error) EXCLUDES(mu_);
  int pushRaw(int64_t user, const std::string& line) EXCLUDES(mu_);
  int liveCount(int64_t user) const EXCLUDES(mu_);
  // Streams of another side of the sandbox (the Instagram side), told apart from the Messenger
  // stream (device 0) and secure devices (positive numbers) by a negative channel number. A
  // stream opens with `first`; pushChannel queues a line on every open stream of the user but
  // the named client's and returns how many got it; endChannel ends them (after the lines
  // queued so far).
  std::shared_ptr<LiveConn> openChannel(int64_t user, int32_t channel, const std::string& clientId,
                                        std::string first) EXCLUDES(mu_);
  int pushChannel(int64_t user, int32_t channel, const std::string& exceptClient,
                  const std::string& line) EXCLUDES(mu_);
  int endChannel(int64_t user, int32_t channel, LiveConn::End end) EXCLUDES(mu_);
  int channelCount(int64_t user, int32_t channel) const EXCLUDES(mu_);
  // Told the id of each live connection that gets frames or an end state, under the world's
  // lock (it must only take note). Set before serving.
  void setLiveListener(std::function<void(uint64_t connId)> fn) EXCLUDES(mu_);

  // ---- the other side (control API) ----
  // Each returns {"ok":...} data or {"error": text} for a 4xx. A message id given to deliver
  // must be new.
  json deliver(const json& desc) EXCLUDES(mu_);
  json react(int64_t thread, const std::string& mid, int64_t user, const std::string& reaction)
      EXCLUDES(mu_);
  json edit(int64_t thread, const std::string& mid, const std::string& text) EXCLUDES(mu_);
  json removeMessage(int64_t thread, const std::string& mid, bool unsend) EXCLUDES(mu_);
  json markRead(int64_t thread, int64_t user, int64_t watermarkMs, bool v2) EXCLUDES(mu_);
  json rename(int64_t thread, const std::string& name) EXCLUDES(mu_);
  json deleteThread(int64_t thread, int64_t user) EXCLUDES(mu_);
  json mapSecure(int64_t thread, int64_t secureId, bool group) EXCLUDES(mu_);

  // ---- faults and records ----
  void addFault(Fault f) EXCLUDES(mu_);
  void clearFaults() EXCLUDES(mu_);
  // Consumes one use of the first fault matching op and user.
  std::optional<Fault> takeFault(FaultOp op, int64_t user) EXCLUDES(mu_);
  json tasks(int64_t user) const EXCLUDES(mu_);
  json uploads(int64_t user) const EXCLUDES(mu_);
  void clearRecords() EXCLUDES(mu_);

  // Sleeps up to ms; false when the world is shutting down or ctx (the request's) ended.
  bool sleepMs(int64_t ms, const ContextPtr& ctx) EXCLUDES(mu_);
  void shutdown() EXCLUDES(mu_);

  // Time for new messages: the real clock, but never going backwards.
  int64_t nowMs() EXCLUDES(mu_);

 private:
  // Builds the table one recipient of a push gets; an empty table sends nothing.
  using RenderFor = std::function<json(int64_t user)>;

  int64_t nowLocked() REQUIRES(mu_);
  int64_t newPersonIdLocked() const REQUIRES(mu_);
  Thread* threadLocked(int64_t key) REQUIRES(mu_);
  // The user's thread; with open, a first send to a contact creates the one-to-one thread.
  Thread* userThreadLocked(int64_t user, int64_t key, bool open) REQUIRES(mu_);
  bool visibleLocked(const Thread& t, int64_t user) const REQUIRES(mu_);
  std::string nextMessageIdLocked() REQUIRES(mu_);
  std::string cursorLocked(int64_t user) REQUIRES(mu_);
  void liveChangedLocked(const LiveConn& c) REQUIRES(mu_);
  // Queues a table frame on every live connection of the users, except the sending client's.
  void pushLocked(const std::vector<int64_t>& users, const std::string& exceptClient,
                  const RenderFor& render) REQUIRES(mu_);
  const Message& addMessageLocked(Thread& t, Message m) REQUIRES(mu_);
  json messagePageLocked(const Thread& t, int64_t beforeMs, const std::string& beforeId)
      REQUIRES(mu_);
  void addContactsLocked(json& table, const Thread& t, std::set<int64_t>& seen) REQUIRES(mu_);
  json runTaskLocked(int64_t user, const std::string& clientId, const json& task, json& table)
      REQUIRES(mu_);
  SecureDevice* deviceLocked(int64_t user, int32_t device) REQUIRES(mu_);
  std::string nameLocked(int64_t user) const REQUIRES(mu_);
  // The participants of a chat address as `user` sees it; empty for an unknown chat.
  std::vector<int64_t> chatMembersLocked(int64_t user, const std::string& chat) const REQUIRES(mu_);
  // The files a sent message's plaintext describes, fetched from the CDN and decrypted.
  json sentFilesLocked(const std::string& plain) const REQUIRES(mu_);
  // Queues a frame (its seq set here) on a registered device's log and streams.
  void pushDeviceLocked(SecureDevice& d, json frame) REQUIRES(mu_);
  // A pairwise ciphertext from peer device `from` to device `to`, starting the session from
  // to's published keys when there is none.
  std::optional<e2ee::Ciphertext> peerEncryptLocked(SecureDevice& from, SecureDevice& to,
                                                    const std::string& plain) REQUIRES(mu_);
  // The person with this id when the world knows a name for them; null otherwise.
  const Person* namedPerson(int64_t id) const REQUIRES(mu_);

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
  // The newest live frames of each user, for streams that resume; frames up to liveFloor_ of a
  // user may have been dropped from it.
  struct LoggedFrame {
    uint64_t seq = 0;
    std::string origin;  // the client whose change it is; never replayed to that client
    std::string line;
  };
  const size_t liveLogSize_;
  std::map<int64_t, std::deque<LoggedFrame>> liveLog_ GUARDED_BY(mu_);
  std::map<int64_t, uint64_t> liveFloor_ GUARDED_BY(mu_);
  uint64_t nextLive_ GUARDED_BY(mu_) = 1;
  std::function<void(uint64_t)> liveListener_ GUARDED_BY(mu_);
  uint64_t nextMessage_ GUARDED_BY(mu_) = 1;
  std::set<std::string> messageIds_ GUARDED_BY(mu_);  // every id ever given, never reused
  int64_t nextGroupKey_ GUARDED_BY(mu_) = 7'000'000'001;
  int64_t nextUpload_ GUARDED_BY(mu_) = 880'000'001;
  int64_t nextDevice_ GUARDED_BY(mu_) = 11;
  // Secure devices by (user, number), the peers' library context, and the records.
  std::map<std::pair<int64_t, int32_t>, SecureDevice> devices_ GUARDED_BY(mu_);
  std::shared_ptr<e2ee::SignalContext> signal_;
  std::map<std::string, std::string> cdn_ GUARDED_BY(mu_);  // direct path -> encrypted bytes
  std::vector<json> secureSent_ GUARDED_BY(mu_);
  std::vector<json> secureReceipts_ GUARDED_BY(mu_);
  std::vector<json> secureUploads_ GUARDED_BY(mu_);
  int64_t nextFile_ GUARDED_BY(mu_) = 1;
};

// Seeds the demo world (a user with a few Vietnamese chats and contacts).
void seedDemo(World& w, int64_t nowMs);

}  // namespace mx::sandbox
