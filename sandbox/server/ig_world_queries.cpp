// What clients ask for: the inbox, the queries, uploads; and the faults and records.
#include <algorithm>

#include "base/base64.h"
#include "sandbox/server/ig_render.h"
#include "sandbox/server/ig_vars.h"
#include "sandbox/server/ig_world.h"
#include "sandbox/server/input.h"
#include "sandbox/server/world.h"

namespace mx::sandbox {
namespace {

// Used by inbox for its first page. graphql reads its own count for later pages.
constexpr size_t kMailboxThreads = 20;
constexpr size_t kMailboxMessages = 20;
constexpr int64_t kFirstUploadId = 17'900'000'000'000'001;

// The brace count sets the shape: "errors" must be an array holding one {"message": ...} object,
// and with one pair fewer it would be a plain object.
json graphqlError(const std::string& message) { return {{"errors", {{{"message", message}}}}}; }

}  // namespace

// Runs with mu_ already held by inbox or graphql. The paging relies on userThreadsLocked giving
// the latest activity first, with ties broken by the higher key.
json IGWorld::threadPageLocked(int64_t user, const std::string& folder, const std::string& cursor,
                               size_t count) const {
  auto all = userThreadsLocked(user, folder);
  size_t start = 0;
  if (!cursor.empty()) {
    // A position in the order, not a thread: the page goes on after it even when the thread
    // that ended the last page has moved up since. An unreadable cursor gives an empty page.
    start = all.size();
    const size_t cut = cursor.find('_');
    auto ms = parseInt64(std::string_view(cursor).substr(0, cut));
    // Without the npos test, cut + 1 would wrap to 0 and a cursor of just "900" would be read as
    // both the time and the key.
    auto key = cut == std::string::npos ? std::nullopt
                                        : parseInt64(std::string_view(cursor).substr(cut + 1));
    if (ms && key) {
      start = 0;
      // Skips everything at or before the cursor's place. With threads (900,7), (900,5), (800,9)
      // and cursor "900_7", only the first is skipped and the page starts at (900,5), so threads
      // sharing a time are neither repeated nor lost.
      while (start < all.size() &&
             (all[start]->lastActivityMs > *ms ||
              (all[start]->lastActivityMs == *ms && all[start]->key >= *key))) {
        ++start;
      }
    }
  }
  json threads = json::array();
  std::string last;
  size_t i = start;
  for (; i < all.size() && threads.size() < count; ++i) {
    threads.push_back(igThreadRecord(*all[i], users_, user, kMailboxMessages));
    last = std::to_string(all[i]->lastActivityMs) + "_" + std::to_string(all[i]->key);
  }
  // True only when a thread is left over: with exactly 20 threads and a count of 20, i reaches 20
  // and the client is not sent back for an empty page.
  bool more = i < all.size();
  return {{"threads", std::move(threads)}, {"end_cursor", more ? last : ""}, {"has_next", more}};
}

json IGWorld::inbox(int64_t user) {
  MutexLock l(mu_);
  const IGUser& u = users_.at(user);
  json out = {{"viewer", igViewerRecord(u)},
              {"mailbox", threadPageLocked(user, "", "", kMailboxThreads)}};
  // The field is absent rather than null for such a user, and openLive refuses the same user.
  if (!u.hideMessagingId) out["messaging_id"] = std::to_string(u.messagingId);
  return out;
}

json IGWorld::graphql(int64_t user, const std::string& clientId, const std::string& doc,
                      const json& vars) {
  MutexLock l(mu_);
  // Recorded before any variable is checked, so calls() also shows requests that then throw
  // BadInput or name an unknown document.
  calls_.push_back({{"user", user}, {"client", clientId}, {"doc", doc}, {"variables", vars}});
  if (doc == "IGDThreadDetailQuery") {
    const std::string id = varText(vars, "thread_id", true);
    // The value is dropped; the read is there to refuse a min_sequence_id that is present but no
    // integer.
    intOr(vars, "min_sequence_id", 0);
    auto count = varCount(vars, "initial_message_count", 20, 1, 100);
    const IGThread* t = threadLocked(id);
    // An unknown thread and one this user may not see get the same answer, so the two cannot be
    // told apart. This query answers with a null thread where the message list gives an error.
    if (!t || !visibleLocked(*t, user)) return {{"data", {{"thread", nullptr}}}};
    return {{"data", {{"thread", igThreadRecord(*t, users_, user, static_cast<size_t>(count))}}}};
  }
  if (doc == "IGDMessageListOffMsysQuery") {
    const std::string id = varText(vars, "thread_id", true);
    auto first = varCount(vars, "first", 20, 1, 100);
    const IGThread* t = threadLocked(id);
    if (!t || !visibleLocked(*t, user)) return graphqlError("thread not found");
    return {{"data",
             {{"messages",
               igMessagePage(*t, users_, varText(vars, "after"), static_cast<size_t>(first))}}}};
  }
  if (doc == "IGDThreadListOffMsysPaginationQuery") {
    auto count = varCount(vars, "count", 5, 1, 50);
    return {{"data",
             {{"threads", threadPageLocked(user, varText(vars, "folder"), varText(vars, "cursor"),
                                           static_cast<size_t>(count))}}}};
  }
  if (doc == "IGDirectTextSendMutation") return sendTextLocked(user, clientId, vars);
  if (doc == "IGDirectMediaSendMutation") return sendMediaLocked(user, clientId, vars);
  if (doc == "useIGDMarkThreadAsReadMutation") return markReadLocked(user, clientId, vars);
  // Checks its variables and touches no thread; a negative or fractional timestamp throws
  // BadInput.
  if (doc == "useIGDMarkThreadAsReadValidationMutation") {
    varText(vars, "thread_id", true);
    varText(vars, "message_id", true);
    nonNegativeOr(vars, "message_timestamp_ms", 0);
    return {{"data", {{"ok", true}}}};
  }
  if (doc == "IGDMessageUnsendDialogOffMsysMutation") return unsendLocked(user, clientId, vars);
  if (doc == "IGDInboxInfoDeleteThreadDialogOffMsysMutation") {
    return deleteThreadLocked(user, clientId, vars);
  }
  return graphqlError("unknown document \"" + doc + "\"");
}

json IGWorld::upload(int64_t user, int64_t threadKey, const std::string& name,
                     const std::string& mime, const std::string& bytes) {
  MutexLock l(mu_);
  const IGThread* t = threadByKeyLocked(threadKey);
  if (!t || !visibleLocked(*t, user)) throw BadInput("unknown thread key");
  // The GIF test must come before the "image/" prefix test, which would match it too. A type with
  // none of these prefixes, such as application/pdf, becomes a file.
  const char* slot = mime == "image/gif"            ? "gif_id"
                     : mime.rfind("image/", 0) == 0 ? "image_id"
                     : mime.rfind("video/", 0) == 0 ? "video_id"
                     : mime.rfind("audio/", 0) == 0 ? "audio_id"
                                                    : "file_id";
  // When nextUpload_ is 3, the id is 17900000000000003 and the counter moves to 4.
  const int64_t id = kFirstUploadId + nextUpload_++ - 1;
  uploads_.push_back({{"user", user},
                      {"thread_key", threadKey},
                      {"name", name},
                      {"mime", mime},
                      {"size", bytes.size()},
                      {"id", std::to_string(id)},
                      {"slot", slot},
                      {"b64", base64Of(bytes)}});
  // The answer has all five slots, with 0 in those not used. The id goes out here as a number,
  // while the upload record keeps it as text.
  json out = {{"image_id", 0}, {"video_id", 0}, {"audio_id", 0}, {"gif_id", 0}, {"file_id", 0}};
  uploaded_[id] = {user, mime};
  out[slot] = id;
  return out;
}

// Returns null with refusal filled in when the user has no messaging id to show. mu_ covers just
// that check and is released before the call into w_.
std::shared_ptr<LiveConn> IGWorld::openLive(int64_t user, const std::string& clientId,
                                            json& refusal) {
  {
    MutexLock l(mu_);
    if (users_.at(user).hideMessagingId) {
      refusal = {{"kind", "no_messaging_id"}, {"message", "the session has no messaging user id"}};
      return nullptr;
    }
  }
  return w_.openChannel(user, kIGChannel, clientId, "{\"type\":\"hello\"}\n");
}

int IGWorld::liveCount(int64_t user) const { return w_.channelCount(user, kIGChannel); }

void IGWorld::addFault(IGFault f) {
  MutexLock l(mu_);
  faults_.push_back(std::move(f));
}

void IGWorld::clearFaults() {
  MutexLock l(mu_);
  faults_.clear();
}

// Hands out the earliest added fault that fits and uses up one of its count: a count of 2 fires
// twice, and the second take removes it. A count of 0 or less still fires once.
std::optional<IGFault> IGWorld::takeFault(const std::string& op, int64_t user) {
  MutexLock l(mu_);
  const bool query = op.rfind("IGD", 0) == 0 || op.rfind("useIGD", 0) == 0;
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    // A fault set on "graphql" fits every op with one of the two prefixes above, as well as an op
    // of that very name.
    if (it->op != op && !(query && it->op == "graphql")) continue;
    if (it->user != 0 && it->user != user) continue;
    // Copied before the erase, which would leave the iterator dangling. The copy carries the count
    // from before this take.
    IGFault f = *it;
    if (--it->count <= 0) faults_.erase(it);
    return f;
  }
  return std::nullopt;
}

// User 0 and an empty doc each match everything. The result is a copy, so the caller can read it
// after the lock is gone.
json IGWorld::calls(int64_t user, const std::string& doc) const {
  MutexLock l(mu_);
  json out = json::array();
  for (const auto& c : calls_) {
    if ((user == 0 || c["user"] == user) && (doc.empty() || c["doc"] == doc)) out.push_back(c);
  }
  return out;
}

json IGWorld::uploads(int64_t user) const {
  MutexLock l(mu_);
  json out = json::array();
  for (const auto& u : uploads_) {
    if (user == 0 || u["user"] == user) out.push_back(u);
  }
  return out;
}

// Leaves nextUpload_ and uploaded_ alone, so earlier upload ids stay known and new ones never
// repeat them. Faults stay too.
void IGWorld::clearRecords() {
  MutexLock l(mu_);
  calls_.clear();
  uploads_.clear();
}

}  // namespace mx::sandbox
