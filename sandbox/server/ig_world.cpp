// Users, their sessions and cookies, threads, and the overview.
#include "sandbox/server/ig_world.h"

#include <algorithm>
#include <set>

#include "sandbox/server/ig_content.h"
#include "sandbox/server/input.h"
#include "sandbox/server/world.h"

namespace mx::sandbox {
namespace {

// The bases of generated numbers. Counters are added less one, so a count of 1 gives the base
// itself.
constexpr int64_t kFirstUserId = 5'000'000'001;
constexpr int64_t kFirstMessagingId = 17'841'400'000'000'001;
constexpr int64_t kFirstThreadKey = 110'000'000'001;

// The default stands in only for an absent or null field; empty text that was given is kept, which
// is why callers test for empty values themselves.
std::string textOr(const json& d, const char* key, const std::string& def = {}) {
  auto it = d.find(key);
  if (it == d.end() || it->is_null()) return def;
  if (!it->is_string()) throw BadInput(std::string("\"") + key + "\" must be a string");
  return it->get<std::string>();
}

// Fills with zeros on the left: 42 at width 8 gives "00000042". A longer number is left whole,
// never cut.
std::string padded(int64_t n, size_t width) {
  std::string s = std::to_string(n);
  return s.size() >= width ? s : std::string(width - s.size(), '0') + s;
}

std::optional<IGSessionState> parseState(const std::string& s) {
  if (s == "ok") return IGSessionState::kOk;
  if (s == "expired") return IGSessionState::kExpired;
  if (s == "checkpoint") return IGSessionState::kCheckpoint;
  if (s == "challenge") return IGSessionState::kChallenge;
  if (s == "suspended") return IGSessionState::kSuspended;
  if (s == "consent") return IGSessionState::kConsent;
  return std::nullopt;
}

bool messagingIdTaken(const std::map<int64_t, IGUser>& users, int64_t messagingId) {
  for (const auto& [id, u] : users) {
    if (u.messagingId == messagingId) return true;
  }
  return false;
}

// Holds the same three cookies authenticate asks for, so a client can send the text back
// unchanged.
std::string cookieHeader(const IGUser& u) {
  return "csrftoken=" + u.csrfToken + "; ds_user_id=" + std::to_string(u.userId) +
         "; sessionid=" + u.sessionId;
}

}  // namespace

// cdnBase is joined directly with paths that start with a slash, so it should come without one at
// its end.
IGWorld::IGWorld(World& w, std::string cdnBase) : w_(w), cdn_(std::move(cdnBase)) {}

json IGWorld::addUser(const json& d) {
  MutexLock l(mu_);
  IGUser u;
  u.userId = optionalId(d, "user_id");
  if (u.userId == 0) {
    u.userId = kFirstUserId + nextUser_ - 1;
    while (users_.count(u.userId)) ++u.userId;
  }
  u.messagingId = optionalId(d, "messaging_id");
  if (u.messagingId == 0) {
    u.messagingId = kFirstMessagingId + nextUser_ - 1;
    while (messagingIdTaken(users_, u.messagingId)) ++u.messagingId;  // one given earlier
  }
  ++nextUser_;
  if (users_.count(u.userId)) return {{"error", "user id in use"}};
  if (messagingIdTaken(users_, u.messagingId)) return {{"error", "messaging id in use"}};
  u.userName = textOr(d, "user_name", "user" + std::to_string(u.userId));
  u.fullName = textOr(d, "full_name");
  u.picture = textOr(d, "picture", cdn_ + "/v/t51/avatar_" + std::to_string(u.userId) + ".jpg");
  u.hdPicture =
      textOr(d, "hd_picture", cdn_ + "/v/t51/avatar_" + std::to_string(u.userId) + "_hd.jpg");
  if (flagOr(d, "login", true)) {
    const std::string n = std::to_string(nextSession_++);
    u.sessionId = textOr(d, "sessionid", std::to_string(u.userId) + "%3Asandbox" + n + "%3A27");
    u.csrfToken = textOr(d, "csrftoken", "csrf" + n + "sandbox");
    if (!isCookieValue(u.sessionId) || !isCookieValue(u.csrfToken) || u.sessionId.empty() ||
        u.csrfToken.empty()) {
      return {{"error", "sessionid and csrftoken must be cookie values"}};
    }
    u.sessions.insert(u.sessionId);
  }
  json out = {{"user_id", u.userId}, {"messaging_id", u.messagingId}};
  if (!u.sessionId.empty()) {
    out["cookies"] = cookieHeader(u);
    out["cookie_map"] = {{"sessionid", u.sessionId},
                         {"csrftoken", u.csrfToken},
                         {"ds_user_id", std::to_string(u.userId)}};
  }
  users_[u.userId] = std::move(u);
  return out;
}

json IGWorld::addThread(const json& d) {
  MutexLock l(mu_);
  IGThread t;
  auto p = d.find("participants");
  if (p == d.end() || !p->is_array()) return {{"error", "\"participants\" must be a list of ids"}};
  std::set<int64_t> seen;
  for (const auto& v : *p) {
    auto id = exactInt64(v);
    if (!id || !users_.count(*id)) return {{"error", "every participant must be a known user"}};
    if (!seen.insert(*id).second) return {{"error", "a participant is listed twice"}};
    t.participants.push_back(*id);
  }
  if (t.participants.size() < 2) return {{"error", "a thread needs two participants"}};
  const int64_t n = nextThread_++;
  t.key = optionalId(d, "key");
  if (t.key == 0) {
    t.key = kFirstThreadKey + n - 1;
    while (threads_.count(t.key)) ++t.key;  // one given earlier
  }
  if (threads_.count(t.key)) return {{"error", "thread key in use"}};
  if (auto id = d.find("id"); id != d.end() && !id->is_null()) {
    t.id = textOr(d, "id");
  } else {
    for (int64_t k = n; t.id.empty() || threadLocked(t.id); ++k) {
      t.id = "3402823668417103" + padded(k, 8);
    }
  }
  t.longId = textOr(d, "long_id", "11" + padded(t.key, 17));
  if (t.id.empty() || threadLocked(t.id) || threadByLongIdLocked(t.longId)) {
    return {{"error", "thread id in use or empty"}};
  }
  t.group = flagOr(d, "group", t.participants.size() > 2);
  t.title = textOr(d, "title");
  t.picture = textOr(d, "picture");
  t.folder = textOr(d, "folder", "INBOX");
  t.lastActivityMs = nonNegativeOr(d, "last_activity_ms", w_.nowMs());
  json out = {{"id", t.id}, {"key", t.key}, {"long_id", t.longId}};
  threads_[t.key] = std::move(t);
  return out;
}

json IGWorld::setSession(int64_t user, const json& d) {
  MutexLock l(mu_);
  auto it = users_.find(user);
  if (it == users_.end()) return {{"error", "unknown user"}};
  IGUser& u = it->second;
  // The url is read only together with a state, and a state without a url resets the page to the
  // default. A null state reads as empty text and is refused, with the old state kept.
  if (d.contains("state")) {
    auto st = parseState(textOr(d, "state"));
    if (!st) {
      return {{"error", "state must be ok, expired, checkpoint, challenge, suspended or consent"}};
    }
    u.state = *st;
    u.stateUrl = textOr(d, "url", "https://www.instagram.com/challenge/action/sandbox/");
  }
  // The current value is the default, so a request that leaves the flag out doesn't reset it.
  u.hideMessagingId = flagOr(d, "no_messaging_id", u.hideMessagingId);
  return {{"ok", true}};
}

// Changes the cookies on the server's side; a client learns of it when cookieUpdates compares what
// it sent. That works while its old session is accepted: with revokeOld the old sessionid is gone
// and authenticate answers 401.
json IGWorld::rotateCookies(int64_t user, bool newSession, bool revokeOld) {
  MutexLock l(mu_);
  auto it = users_.find(user);
  if (it == users_.end() || it->second.sessionId.empty()) return {{"error", "no such login"}};
  IGUser& u = it->second;
  const std::string n = std::to_string(nextSession_++);
  u.csrfToken = "csrf" + n + "rotated";
  if (newSession) {
    // Clearing must come before the insert below, or the new session would be dropped with the old
    // ones.
    if (revokeOld) u.sessions.clear();
    u.sessionId = std::to_string(u.userId) + "%3Arotated" + n + "%3A27";
    u.sessions.insert(u.sessionId);
  }
  return {{"cookies", cookieHeader(u)}};
}

json IGWorld::describe() const {
  MutexLock l(mu_);
  json users = json::array(), threads = json::array();
  for (const auto& [id, u] : users_) {
    users.push_back({{"user_id", id},
                     {"messaging_id", u.messagingId},
                     {"user_name", u.userName},
                     {"full_name", u.fullName},
                     {"cookies", u.sessionId.empty() ? "" : cookieHeader(u)}});
  }
  for (const auto& [key, t] : threads_) {
    json items = json::array();
    for (const auto& m : t.items) {
      items.push_back({{"id", m.id},
                       {"sender", m.sender},
                       {"text", m.text},
                       {"otid", m.otid},
                       {"unsent", m.unsent},
                       {"kind", igContentKind(m.content)},
                       {"reactions", m.reactions}});
    }
    json read = json::object();
    for (const auto& [u, ms] : t.readMs) read[std::to_string(u)] = ms;
    threads.push_back({{"id", t.id},
                       {"key", key},
                       {"long_id", t.longId},
                       {"title", t.title},
                       {"folder", t.folder},
                       {"participants", t.participants},
                       {"deleted_for", t.deletedFor},
                       {"read_ms", read},
                       {"messages", items}});
  }
  return {{"users", users}, {"threads", threads}};
}

// The cookies must prove the user first; only then does the scripted state decide, so a checkpoint
// or suspension shows only to a caller with an accepted session.
IGWorld::Auth IGWorld::authenticate(const std::map<std::string, std::string>& cookies) const {
  MutexLock l(mu_);
  Auth a;
  auto get = [&](const char* k) {
    auto it = cookies.find(k);
    return it == cookies.end() ? std::string() : it->second;
  };
  auto id = parseInt64(get("ds_user_id"));
  auto u = id ? users_.find(*id) : users_.end();
  // An unknown id, a session not accepted and a missing csrf token get the same answer. The token
  // only has to be non-empty: an outdated one passes, and cookieUpdates then hands out the current
  // one.
  if (u == users_.end() || !u->second.sessions.count(get("sessionid")) ||
      get("csrftoken").empty()) {
    a.status = 401;
    a.error = {{"kind", "unauthorized"}, {"message", "login required"}};
    return a;
  }
  const IGUser& user = u->second;
  auto refuse = [&](int status, const char* kind, const char* message) {
    a.status = status;
    a.error = {{"kind", kind}, {"message", message}};
    // kind is a plain C string, so one side is made a std::string to compare the text and not the
    // pointers. An expired session is the one refusal without a page to point to.
    if (kind != std::string("logged_out")) a.error["url"] = user.stateUrl;
    return a;
  };
  switch (user.state) {
    case IGSessionState::kOk:
      break;
    case IGSessionState::kExpired:
      return refuse(401, "logged_out", "the session has expired: log in again");
    case IGSessionState::kCheckpoint:
      return refuse(400, "checkpoint", "checkpoint_required");
    // Shares the kind "checkpoint" with the case above; the message is what tells a client it is a
    // challenge.
    case IGSessionState::kChallenge:
      return refuse(400, "checkpoint", "challenge_required");
    case IGSessionState::kSuspended:
      return refuse(400, "suspended", "the account is suspended");
    case IGSessionState::kConsent:
      return refuse(400, "consent", "consent_required");
  }
  // Set only on success, so callers must look at error before they use user.
  a.user = user.userId;
  return a;
}

// Returns just the cookies whose value is missing from or differs from what was sent. An empty
// object means the client is up to date; ds_user_id isn't compared, as it doesn't change.
json IGWorld::cookieUpdates(int64_t user, const std::map<std::string, std::string>& sent) const {
  MutexLock l(mu_);
  json out = json::object();
  auto it = users_.find(user);
  if (it == users_.end()) return out;
  auto differs = [&](const char* k, const std::string& v) {
    auto s = sent.find(k);
    if (s == sent.end() || s->second != v) out[k] = v;
  };
  differs("csrftoken", it->second.csrfToken);
  differs("sessionid", it->second.sessionId);
  return out;
}

// The methods ending in Locked take no lock: the caller must hold mu_, and the pointer may be used
// only while it does. threads_ is keyed by number, so a text id needs a scan.
IGThread* IGWorld::threadLocked(const std::string& id) {
  for (auto& [key, t] : threads_) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

IGThread* IGWorld::threadByLongIdLocked(const std::string& longId) {
  for (auto& [key, t] : threads_) {
    if (t.longId == longId) return &t;
  }
  return nullptr;
}

IGThread* IGWorld::threadByKeyLocked(int64_t key) {
  auto it = threads_.find(key);
  return it == threads_.end() ? nullptr : &it->second;
}

// Both conditions count: a participant who deleted the thread doesn't see it, and neither does
// anyone outside it.
bool IGWorld::visibleLocked(const IGThread& t, int64_t user) const {
  return std::find(t.participants.begin(), t.participants.end(), user) != t.participants.end() &&
         !t.deletedFor.count(user);
}

std::vector<const IGThread*> IGWorld::userThreadsLocked(int64_t user,
                                                        const std::string& folder) const {
  std::vector<const IGThread*> out;
  auto upper = [](std::string s) {
    // toupper is undefined for negative values other than EOF, which bytes of non-ASCII text can
    // be, hence the cast to unsigned char.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  for (const auto& [key, t] : threads_) {
    if (!visibleLocked(t, user)) continue;
    // An empty folder name matches every folder, and case is ignored, so "inbox" finds "INBOX".
    if (!folder.empty() && upper(t.folder) != upper(folder)) continue;
    out.push_back(&t);
  }
  // Latest activity first. Keys are unique, so equal times are settled by the larger key and the
  // order stays the same from call to call.
  std::sort(out.begin(), out.end(), [](const IGThread* a, const IGThread* b) {
    return a->lastActivityMs != b->lastActivityMs ? a->lastActivityMs > b->lastActivityMs
                                                  : a->key > b->key;
  });
  return out;
}

}  // namespace mx::sandbox
