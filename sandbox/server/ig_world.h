// The sandbox's Instagram side: users and their sessions, threads with messages, the queries and
// mutations clients make, uploads, the live streams (on the World's stream machinery, channel
// kIGChannel), scripted faults and recorded calls. One lock guards it all; it is taken before the
// World's (which never calls back in).
//
// The member functions are defined by concern:
//   ig_world.cpp          users, sessions, cookies, threads, the overview
//   ig_world_queries.cpp  inbox, the queries, uploads, records and faults
//   ig_world_changes.cpp  mutations, the other side's changes and the live streams
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "sandbox/server/ig_model.h"
#include "sandbox/server/model.h"

namespace mx::sandbox {

class World;
using nlohmann::json;

class IGWorld {
 public:
  // cdnBase: where message media URLs point (no trailing slash).
  IGWorld(World& w, std::string cdnBase);

  // ---- set-up (control API and seeding); each returns its answer or {"error": text} ----
  json addUser(const json& desc) EXCLUDES(mu_);
  json addThread(const json& desc) EXCLUDES(mu_);
  json setSession(int64_t user, const json& desc) EXCLUDES(mu_);
  // A new csrftoken (and, with `sessionid`, a new session id) that clients learn from answers.
  json rotateCookies(int64_t user, bool newSession, bool revokeOld) EXCLUDES(mu_);
  json describe() const EXCLUDES(mu_);
  const std::string& cdnBase() const { return cdn_; }

  // ---- authentication ----
  struct Auth {
    int64_t user = 0;
    int status = 200;
    json error;  // null when logged in: {"kind","message","url"}
  };
  Auth authenticate(const std::map<std::string, std::string>& cookies) const EXCLUDES(mu_);
  // The user's cookies that differ from what the client sent.
  json cookieUpdates(int64_t user, const std::map<std::string, std::string>& sent) const
      EXCLUDES(mu_);

  // ---- the protocol ----
  json inbox(int64_t user) EXCLUDES(mu_);
  // {"data":...} or {"errors":[...]}; throws BadInput for variables of the wrong type.
  json graphql(int64_t user, const std::string& clientId, const std::string& doc, const json& vars)
      EXCLUDES(mu_);
  json upload(int64_t user, int64_t threadKey, const std::string& name, const std::string& mime,
              const std::string& bytes) EXCLUDES(mu_);
  // The user's stream, or null with `refusal` set to the error object to answer.
  std::shared_ptr<LiveConn> openLive(int64_t user, const std::string& clientId, json& refusal)
      EXCLUDES(mu_);

  // ---- the other side (control API) ----
  json deliver(const json& desc) EXCLUDES(mu_);
  json react(const std::string& thread, const std::string& mid, int64_t user,
             const std::string& reaction) EXCLUDES(mu_);
  json edit(const std::string& thread, const std::string& mid, const std::string& text)
      EXCLUDES(mu_);
  json unsendItem(const std::string& thread, const std::string& mid) EXCLUDES(mu_);
  json rename(const std::string& thread, const std::string& title) EXCLUDES(mu_);
  json readBy(const std::string& thread, int64_t user, int64_t watermarkMs) EXCLUDES(mu_);
  // An update of any kind (the ignored ones among them) to the user's streams.
  json pushUpdate(int64_t user, const json& desc) EXCLUDES(mu_);
  // A frame of the given type ("resnapshot", "auth_error") to the user's streams.
  json pushEvent(int64_t user, json frame) EXCLUDES(mu_);
  // Ends the user's streams for a reason: "unauthorized", "close_4003", "no_messaging_id"
  // (an error frame first) or "network" (just dropped).
  json disconnect(int64_t user, const std::string& reason) EXCLUDES(mu_);
  json pushRaw(int64_t user, const std::string& line) EXCLUDES(mu_);
  int liveCount(int64_t user) const;

  // ---- faults and records ----
  void addFault(IGFault f) EXCLUDES(mu_);
  void clearFaults() EXCLUDES(mu_);
  // Consumes one use of the first fault of op (or of "graphql" for a query or mutation).
  std::optional<IGFault> takeFault(const std::string& op, int64_t user) EXCLUDES(mu_);
  json calls(int64_t user, const std::string& doc) const EXCLUDES(mu_);
  json uploads(int64_t user) const EXCLUDES(mu_);
  void clearRecords() EXCLUDES(mu_);

  World& world() { return w_; }

 private:
  using Users = std::map<int64_t, IGUser>;

  IGThread* threadLocked(const std::string& id) REQUIRES(mu_);
  IGThread* threadByLongIdLocked(const std::string& longId) REQUIRES(mu_);
  IGThread* threadByKeyLocked(int64_t key) REQUIRES(mu_);
  bool visibleLocked(const IGThread& t, int64_t user) const REQUIRES(mu_);
  // The user's visible threads, most recently active first.
  std::vector<const IGThread*> userThreadsLocked(int64_t user, const std::string& folder) const
      REQUIRES(mu_);
  json threadPageLocked(int64_t user, const std::string& folder, const std::string& cursor,
                        size_t count) const REQUIRES(mu_);
  std::string newItemIdLocked() REQUIRES(mu_);
  IGItem& addItemLocked(IGThread& t, IGItem m) REQUIRES(mu_);
  // Queues an update frame on the streams of every participant of t, but the given client's.
  void pushThreadLocked(const IGThread& t, const std::string& exceptClient, const json& update)
      REQUIRES(mu_);
  void pushUserLocked(int64_t user, const std::string& exceptClient, const json& frame)
      REQUIRES(mu_);
  json newMessageUpdateLocked(const IGThread& t, const IGItem& m) const REQUIRES(mu_);

  // The mutations (ig_world_changes.cpp).
  json sendTextLocked(int64_t user, const std::string& client, const json& vars) REQUIRES(mu_);
  json sendMediaLocked(int64_t user, const std::string& client, const json& vars) REQUIRES(mu_);
  json markReadLocked(int64_t user, const std::string& client, const json& vars) REQUIRES(mu_);
  json unsendLocked(int64_t user, const std::string& client, const json& vars) REQUIRES(mu_);
  json deleteThreadLocked(int64_t user, const std::string& client, const json& vars) REQUIRES(mu_);

  World& w_;
  const std::string cdn_;
  mutable Mutex mu_;
  Users users_ GUARDED_BY(mu_);
  std::map<int64_t, IGThread> threads_ GUARDED_BY(mu_);  // by key
  std::vector<IGFault> faults_ GUARDED_BY(mu_);
  std::vector<json> calls_ GUARDED_BY(mu_);
  std::vector<json> uploads_ GUARDED_BY(mu_);
  // Every upload id given, with its uploader and MIME type, for the media sends.
  std::map<int64_t, std::pair<int64_t, std::string>> uploaded_ GUARDED_BY(mu_);
  int64_t nextUser_ GUARDED_BY(mu_) = 1;
  int64_t nextThread_ GUARDED_BY(mu_) = 1;
  int64_t nextItem_ GUARDED_BY(mu_) = 1;
  int64_t nextUpload_ GUARDED_BY(mu_) = 1;
  int64_t nextSession_ GUARDED_BY(mu_) = 1;
};

// Seeds the Instagram side of the demo world.
void seedIGDemo(IGWorld& ig, int64_t nowMs);

}  // namespace mx::sandbox
