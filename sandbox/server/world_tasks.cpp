// What clients ask the world for over the Messenger protocol: batches of tasks and uploads; and
// the records of what they sent, for the control API.
#include <algorithm>
#include <limits>

#include "sandbox/server/world.h"
#include "sandbox/server/world_helpers.h"

namespace mx::sandbox {
// Carries out the task batches and uploads clients send, and keeps records of both. runTasks holds
// mu_ for the whole batch and passes each task to runTaskLocked, which records it, changes the
// state, adds answer rows to the shared table and pushes changes to other streams. A null result
// means success; an error ends the batch, but what earlier tasks did stays done. An upload must
// come before the send_message that names its id, because attachments are looked up in uploads_.
const Person* World::namedPerson(int64_t id) const {
  auto p = people_.find(id);
  return p != people_.end() && !p->second.name.empty() ? &p->second : nullptr;
}

json World::runTaskLocked(int64_t user, const std::string& clientId, const json& task,
                          json& table) {
  std::string type = field<std::string>(task, "type", "");
  json rec = task;
  rec["user"] = user;
  rec["client"] = clientId;
  // Recorded before anything is checked, so the control API also sees tasks that are refused
  // below.
  tasks_.push_back(rec);

  auto threadFor = [&](int64_t key) REQUIRES(mu_) {
    return userThreadLocked(user, key, type == "send_message");
  };
  auto noThread = [](int64_t key) {
    return protoError("service_code", "thread " + std::to_string(key) + " not found", 1545003);
  };

  if (type == "send_message") {
    int64_t key = field<int64_t>(task, "thread_id", 0);
    Thread* t = threadFor(key);
    if (!t) return noThread(key);
    Message m;
    m.id = nextMessageIdLocked();
    m.sender = user;
    m.text = field<std::string>(task, "text", "");
    m.timestampMs = nowLocked();
    // Attachments are resolved before the message is added, so one bad id means nothing is sent.
    // An id that is not an integer throws out of the batch, while an unknown one is a protocol
    // error.
    for (const auto& idj : field<json>(task, "attachment_ids", json::array())) {
      auto exact = exactInt64(idj);
      if (!exact) throw BadInput("attachment ids must be integers");
      int64_t id = *exact;
      auto up = std::find_if(uploads_.begin(), uploads_.end(),
                             [&](const json& u) { return u["id"] == id; });
      if (up == uploads_.end()) {
        return protoError("service_code", "unknown attachment " + std::to_string(id), 1545006);
      }
      Attachment a;
      a.kind = Attachment::Kind::kBlob;
      a.blobType = (*up)["blob_type"].get<int64_t>();
      a.fileName = (*up)["name"].get<std::string>();
      a.playableUrl = (*up)["url"].get<std::string>();
      // Type 3 is what upload gives to GIFs. Images and GIFs serve as their own preview; other
      // types get no preview URL from here.
      if (a.blobType == kBlobTypeImage || a.blobType == 3) a.previewUrl = a.playableUrl;
      m.attachments.push_back(std::move(a));
    }
    std::string otid = std::to_string(field<int64_t>(task, "otid", 0));
    // Ties the number the client chose for its unsent message to the real id. This row goes only
    // into the answer, which is why the push below leaves that client out.
    addRow(table, "replaceOptimisticMessage",
           {{"offline_threading_id", otid}, {"message_id", m.id}});
    // Has to come before the move on the next line, while m still belongs to this function.
    t->readMs[user] = m.timestampMs;
    const Message& stored = addMessageLocked(*t, std::move(m));
    Thread& th = *t;
    // Only the sending client is excluded; the sender's other clients get the message like
    // everybody else.
    pushLocked(t->participants, clientId, [&](int64_t u) {
      json tb = json::object();
      addRow(tb, "updateOrInsertThread", threadRow(th, u));
      addMessageRows(tb, th, stored, "insertMessage");
      return tb;
    });
    return nullptr;
  }
  if (type == "mark_thread_read") {
    int64_t key = field<int64_t>(task, "thread_id", 0);
    Thread* t = threadFor(key);
    if (!t) return noThread(key);
    int64_t wm = field<int64_t>(task, "last_read_watermark_ms", 0);
    int64_t& cur = t->readMs[user];
    // The mark never moves back. With a stored mark of 500 and a task asking for 300, it stays
    // 500, and 500 is also what the other clients are told.
    cur = std::max(cur, wm);
    int64_t now = cur;
    pushLocked({user}, clientId, [&](int64_t) {
      json tb = json::object();
      addRow(tb, "markThreadRead", {{"thread_key", key}, {"read_watermark_ms", now}});
      return tb;
    });
    return nullptr;
  }
  if (type == "delete_message") {
    std::string mid = field<std::string>(task, "message_id", "");
    // The task carries no thread key, so the user's threads are searched. A message in a thread
    // the user is not part of is answered as not found.
    for (auto& [key, t] : threads_) {
      if (!isParticipant(t, user)) continue;
      for (auto& m : t.messages) {
        if (m.id != mid) continue;
        if (m.sender != user) {
          return protoError("service_code", "only the sender can unsend a message", 1545010);
        }
        m.unsent = true;
        int64_t k = key;
        pushLocked(t.participants, clientId, [&](int64_t) {
          json tb = json::object();
          addRow(tb, "deleteMessage", {{"thread_key", k}, {"message_id", mid}});
          return tb;
        });
        return nullptr;
      }
    }
    return protoError("service_code", "message " + mid + " not found", 1545012);
  }
  if (type == "delete_thread") {
    int64_t key = field<int64_t>(task, "thread_key", 0);
    Thread* t = threadFor(key);
    if (!t) return noThread(key);
    // Hides the thread for this user alone and keeps its messages; addMessageLocked clears the set
    // when the next message arrives.
    t->hiddenFor.insert(user);
    pushLocked({user}, clientId, [&](int64_t) {
      json tb = json::object();
      addRow(tb, "deleteThread", {{"thread_key", key}});
      return tb;
    });
    return nullptr;
  }
  if (type == "fetch_messages" || type == "open_thread") {
    int64_t key = field<int64_t>(task, "thread_key", 0);
    Thread* t = threadFor(key);
    if (!t) return noThread(key);
    // Opening a thread is a fetch with the largest possible time and no reference message, so both
    // types share one path.
    int64_t before = type == "open_thread" ? std::numeric_limits<int64_t>::max()
                                           : field<int64_t>(task, "reference_time_ms", 0);
    std::string ref = type == "open_thread" ? std::string()
                                            : field<std::string>(task, "reference_message_id", "");
    mergeTable(table, messagePageLocked(*t, before, ref));
    return nullptr;
  }
  if (type == "get_contact") {
    const Person* p = namedPerson(field<int64_t>(task, "contact_id", 0));
    // Finding nobody, or somebody without a name, is still a success with no row; runTasks repeats
    // the look-up to notice it.
    if (p) addRow(table, "deleteThenInsertContact", contactRow(*p));
    return nullptr;
  }
  return protoError("bad_request", "unknown task type \"" + type + "\"");
}

json World::runTasks(int64_t user, const std::string& clientId, const json& tasks) {
  MutexLock l(mu_);
  json table = json::object();
  bool lookupFoundNobody = false;
  for (const auto& task : tasks) {
    json err = runTaskLocked(user, clientId, task, table);
    if (!err.is_null()) return err;
    if (field<std::string>(task, "type", "") == "get_contact" &&
        !namedPerson(field<int64_t>(task, "contact_id", 0))) {
      lookupFoundNobody = true;
    }
  }
  // A look-up of nobody the service can name is answered without a table, which clients tell
  // apart from a table that happens to change nothing.
  if (table.empty() && lookupFoundNobody) table = nullptr;
  // The cursor takes a new number after the pushes of this batch, so a stream opened with it does
  // not replay them.
  return {{"cursor", cursorLocked(user)}, {"table", table}};
}

// Returns all five id slots, with the new id in the one that fits the MIME type and 0 in the
// others.
json World::upload(int64_t user, int64_t thread, const std::string& name, const std::string& mime,
                   size_t size) {
  MutexLock l(mu_);
  int64_t id = nextUpload_++;
  json ids = {{"video_id", 0}, {"audio_id", 0}, {"image_id", 0}, {"gif_id", 0}, {"file_id", 0}};
  const char* slot = "file_id";
  int64_t blob = kBlobTypeFile;
  // Must be tested before the "image/" prefix, which would match GIFs too. A type that matches no
  // branch stays a plain file.
  if (mime == "image/gif") {
    slot = "gif_id", blob = 3;
  } else if (mime.rfind("image/", 0) == 0) {
    slot = "image_id", blob = kBlobTypeImage;
  } else if (mime.rfind("video/", 0) == 0) {
    slot = "video_id", blob = 4;
  } else if (mime.rfind("audio/", 0) == 0) {
    slot = "audio_id", blob = 5;
  }
  ids[slot] = id;
  // The id, blob type, name and URL are read back by runTaskLocked when a send_message names this
  // upload.
  uploads_.push_back({{"user", user},
                      {"thread", thread},
                      {"name", name},
                      {"mime", mime},
                      {"size", size},
                      {"id", id},
                      {"slot", slot},
                      {"blob_type", blob},
                      {"url", baseUrl_ + "/media/" + std::to_string(id) + "/" + name}});
  return ids;
}

// ---- records ----

json World::tasks(int64_t user) const {
  MutexLock l(mu_);
  return recordsOf(tasks_, user);
}

json World::uploads(int64_t user) const {
  MutexLock l(mu_);
  return recordsOf(uploads_, user);
}

// Uploads made before this can no longer be attached to a message. The id counter keeps running,
// so their ids are not handed out again.
void World::clearRecords() {
  MutexLock l(mu_);
  tasks_.clear();
  uploads_.clear();
}

}  // namespace mx::sandbox
