#include "sandbox/server/world.h"

#include <algorithm>
#include <chrono>
#include <limits>

namespace mx::sandbox {
namespace {

constexpr size_t kThreadPage = 20;
constexpr size_t kMessagePage = 20;

json protoError(const char* kind, std::string message, int64_t code = 0) {
  json e = {{"kind", kind}, {"message", std::move(message)}};
  if (code) e["code"] = code;
  return {{"error", e}};
}

json controlError(std::string text) { return {{"error", std::move(text)}}; }

bool isParticipant(const Thread& t, int64_t user) {
  return std::find(t.participants.begin(), t.participants.end(), user) != t.participants.end();
}

// Newest first, ties by key.
bool newer(const Thread* a, const Thread* b) {
  if (a->lastActivityMs != b->lastActivityMs) return a->lastActivityMs > b->lastActivityMs;
  return a->key > b->key;
}

int64_t wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string snippetOf(const Message& m) {
  if (!m.text.empty()) return m.text;
  if (!m.attachments.empty()) return "[tệp đính kèm]";
  return {};
}

template <class T>
T field(const json& obj, const char* key, T def) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return def;
  return it->get<T>();  // throws json::type_error on a wrong type; callers answer 400
}

}  // namespace

World::World(int64_t nowMs, std::string baseUrl) : baseUrl_(std::move(baseUrl)) {
  MutexLock l(mu_);
  lastMs_ = nowMs;
}

int64_t World::nowLocked() {
  lastMs_ = std::max(lastMs_ + 1, wallMs());
  return lastMs_;
}

int64_t World::nowMs() {
  MutexLock l(mu_);
  return nowLocked();
}

Thread* World::threadLocked(int64_t key) {
  auto it = threads_.find(key);
  return it == threads_.end() ? nullptr : &it->second;
}

bool World::visibleLocked(const Thread& t, int64_t user) const {
  return isParticipant(t, user) && !t.hiddenFor.count(user);
}

std::string World::nextMessageIdLocked() { return "mid.$sb" + std::to_string(nextMessage_++); }

std::string World::cursorLocked(int64_t user) { return "sb:" + std::to_string(++syncSeq_[user]); }

template <class F>
void World::pushLocked(const std::vector<int64_t>& users, const std::string& exceptClient,
                       F render) {
  std::set<int64_t> done;
  for (int64_t u : users) {
    if (!done.insert(u).second) continue;
    std::vector<LiveConn*> conns;
    for (auto& [id, c] : live_) {
      if (c->user == u && (exceptClient.empty() || c->clientId != exceptClient)) {
        conns.push_back(c.get());
      }
    }
    if (conns.empty()) continue;
    json table = render(u);
    if (table.empty()) continue;
    json frame = {{"type", "table"}, {"cursor", cursorLocked(u)}, {"table", std::move(table)}};
    std::string line = frame.dump() + "\n";
    for (LiveConn* c : conns) c->frames.push_back(line);
  }
  cv_.notifyAll();
}

// ---- set-up ----

int64_t World::addPerson(Person p) {
  MutexLock l(mu_);
  if (p.id == 0) p.id = people_.empty() ? 100001 : people_.rbegin()->first + 1;
  int64_t id = p.id;
  if (!p.cookies.empty()) p.cookies["c_user"] = std::to_string(id);
  people_[id] = std::move(p);
  return id;
}

bool World::addContact(int64_t a, int64_t b) {
  MutexLock l(mu_);
  auto ia = people_.find(a), ib = people_.find(b);
  if (ia == people_.end() || ib == people_.end() || a == b) return false;
  ia->second.contacts.insert(b);
  ib->second.contacts.insert(a);
  return true;
}

int64_t World::addThread(Thread t) {
  MutexLock l(mu_);
  for (int64_t p : t.participants) {
    if (!people_.count(p)) return 0;
  }
  if (t.key == 0) {
    // One-to-one threads are keyed by the other person, as the service does.
    if (isOneToOneType(t.type) && t.participants.size() == 2) {
      t.key = t.participants[1];
    } else {
      t.key = nextGroupKey_++;
    }
  }
  if (threads_.count(t.key)) return 0;
  std::sort(t.messages.begin(), t.messages.end(),
            [](const Message& a, const Message& b) { return a.timestampMs < b.timestampMs; });
  for (auto& m : t.messages) {
    if (m.id.empty()) m.id = nextMessageIdLocked();
    t.lastActivityMs = std::max(t.lastActivityMs, m.timestampMs);
    t.snippet = snippetOf(m);
  }
  int64_t key = t.key;
  threads_[key] = std::move(t);
  return key;
}

std::optional<Person> World::person(int64_t id) const {
  MutexLock l(mu_);
  auto it = people_.find(id);
  if (it == people_.end()) return std::nullopt;
  return it->second;
}

json World::describe() const {
  MutexLock l(mu_);
  json users = json::array(), threads = json::array();
  for (const auto& [id, p] : people_) {
    std::string header;
    for (const auto& [k, v] : p.cookies) header += (header.empty() ? "" : "; ") + k + "=" + v;
    users.push_back({{"id", id},
                     {"name", p.name},
                     {"avatar", p.avatar},
                     {"platform", p.platform},
                     {"cookies", header},
                     {"contacts", p.contacts}});
  }
  for (const auto& [key, t] : threads_) {
    threads.push_back({{"key", key},
                       {"type", t.type},
                       {"name", t.name},
                       {"participants", t.participants},
                       {"messages", t.messages.size()}});
  }
  return {{"users", users}, {"threads", threads}, {"hybrid", hybrid_}};
}

// ---- authentication ----

World::Auth World::authenticate(const std::map<std::string, std::string>& cookies,
                                const std::string& platform) const {
  Auth a;
  auto get = [&](const char* k) {
    auto it = cookies.find(k);
    return it == cookies.end() ? std::string() : it->second;
  };
  int64_t uid = 0;
  try {
    uid = std::stoll(get("c_user"));
  } catch (...) {
  }
  if (uid == 0) {
    a.error = protoError("not_logged_in", "the page's user id is 0")["error"];
    return a;
  }
  MutexLock l(mu_);
  auto it = people_.find(uid);
  if (it == people_.end() || it->second.cookies.empty()) {
    a.error = protoError("token_invalid", "unknown user")["error"];
    return a;
  }
  const Person& p = it->second;
  std::string xs = get("xs");
  auto cur = p.cookies.find("xs");
  bool xsOk = !xs.empty() && ((cur != p.cookies.end() && cur->second == xs) ||
                              std::find(p.oldXs.begin(), p.oldXs.end(), xs) != p.oldXs.end());
  if (!xsOk) {
    a.error = protoError("token_invalid", "the access token is no longer valid")["error"];
    return a;
  }
  if (platform != p.platform) {
    a.error = protoError("not_logged_in",
                         "these cookies belong to the " + p.platform + " web site")["error"];
    return a;
  }
  a.user = uid;
  return a;
}

json World::cookieUpdates(int64_t user, const std::map<std::string, std::string>& sent) const {
  MutexLock l(mu_);
  json out = json::object();
  auto it = people_.find(user);
  if (it == people_.end()) return out;
  for (const auto& [k, v] : it->second.cookies) {
    auto s = sent.find(k);
    if (s == sent.end() || s->second != v) out[k] = v;
  }
  return out;
}

bool World::rotateXs(int64_t user, const std::string& xs, bool revokeOld) {
  MutexLock l(mu_);
  auto it = people_.find(user);
  if (it == people_.end() || it->second.cookies.empty() || xs.empty()) return false;
  Person& p = it->second;
  if (revokeOld) {
    p.oldXs.clear();
  } else {
    p.oldXs.push_back(p.cookies["xs"]);
  }
  p.cookies["xs"] = xs;
  return true;
}

// ---- the Messenger protocol ----

void World::addContactsLocked(json& table, const Thread& t, std::set<int64_t>& seen) {
  for (int64_t id : t.participants) {
    if (!seen.insert(id).second) continue;
    auto p = people_.find(id);
    if (p != people_.end()) addRow(table, "deleteThenInsertContact", contactRow(p->second));
  }
}

json World::messagePageLocked(const Thread& t, int64_t beforeMs, const std::string& beforeId) {
  json table = json::object();
  size_t end = 0;
  auto ref = beforeId.empty() ? t.messages.end()
                              : std::find_if(t.messages.begin(), t.messages.end(),
                                             [&](const Message& m) { return m.id == beforeId; });
  if (ref != t.messages.end()) {
    end = static_cast<size_t>(ref - t.messages.begin());
  } else {
    while (end < t.messages.size() && t.messages[end].timestampMs <= beforeMs) ++end;
  }
  size_t begin = end > kMessagePage ? end - kMessagePage : 0;
  for (size_t i = begin; i < end; ++i) addMessageRows(table, t, t.messages[i], "upsertMessage");
  int64_t minMs = begin < end ? t.messages[begin].timestampMs : beforeMs;
  int64_t maxMs = begin < end ? t.messages[end - 1].timestampMs : beforeMs;
  addRow(table, "insertNewMessageRange",
         {{"thread_key", t.key},
          {"min_timestamp_ms", minMs},
          {"max_timestamp_ms", maxMs},
          {"has_more_before", begin > 0}});
  return table;
}

namespace {
void merge(json& into, const json& from) {
  for (auto it = from.begin(); it != from.end(); ++it) {
    json& list = into[it.key()];
    if (!list.is_array()) list = json::array();
    for (const auto& row : it.value()) list.push_back(row);
  }
}
}  // namespace

json World::inbox(int64_t user) {
  MutexLock l(mu_);
  const Person& me = people_.at(user);
  json table = json::object();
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
      const Thread* s = threadLocked(h->second);
      addRow(table, "verifyHybridThreadExists",
             {{"thread_key", t->key},
              {"secure_thread_id", h->second},
              {"is_group", s && !isOneToOneType(s->type)}});
    }
    merge(table, messagePageLocked(*t, std::numeric_limits<int64_t>::max(), ""));
  }
  return {{"user", {{"id", me.id}, {"name", me.name}, {"avatar", me.avatar}}},
          {"cursor", cursorLocked(user)},
          {"threads_next", next},
          {"table", table}};
}

json World::olderThreads(int64_t user, const json& before) {
  MutexLock l(mu_);
  int64_t ms = field<int64_t>(before, "ms", std::numeric_limits<int64_t>::max());
  int64_t key = field<int64_t>(before, "key", std::numeric_limits<int64_t>::max());
  std::vector<const Thread*> list;
  for (const auto& [k, t] : threads_) {
    if (!visibleLocked(t, user)) continue;
    if (t.lastActivityMs < ms || (t.lastActivityMs == ms && t.key < key)) list.push_back(&t);
  }
  std::sort(list.begin(), list.end(), newer);
  if (list.empty()) return {{"table", nullptr}, {"next", nullptr}};
  json next = nullptr;
  if (list.size() > kThreadPage) list.resize(kThreadPage);
  next = {{"ms", list.back()->lastActivityMs}, {"key", list.back()->key}};
  json table = json::object();
  std::set<int64_t> seen;
  for (const Thread* t : list) {
    addRow(table, "deleteThenInsertThread", threadRow(*t, user));
    for (int64_t p : t->participants) {
      addRow(table, "addParticipantIdToGroupThread", {{"thread_key", t->key}, {"contact_id", p}});
    }
    addContactsLocked(table, *t, seen);
    merge(table, messagePageLocked(*t, std::numeric_limits<int64_t>::max(), ""));
  }
  return {{"table", table}, {"next", next}};
}

const Message& World::addMessageLocked(Thread& t, Message m) {
  t.lastActivityMs = std::max(t.lastActivityMs, m.timestampMs);
  t.snippet = snippetOf(m);
  t.hiddenFor.clear();
  auto pos = std::upper_bound(t.messages.begin(), t.messages.end(), m.timestampMs,
                              [](int64_t ts, const Message& x) { return ts < x.timestampMs; });
  return *t.messages.insert(pos, std::move(m));
}

Thread* World::userThreadLocked(int64_t user, int64_t key, bool open) {
  Thread* t = threadLocked(key);
  if (t && isParticipant(*t, user)) return t;
  // A first message to a contact opens the one-to-one thread.
  auto me = people_.find(user);
  if (t || !open || me == people_.end() || !me->second.contacts.count(key)) return nullptr;
  Thread n;
  n.key = key;
  n.type = 1;
  n.name = people_[key].name;
  n.participants = {user, key};
  return &(threads_[key] = std::move(n));
}

json World::runTaskLocked(int64_t user, const std::string& clientId, const json& task,
                          json& table) {
  std::string type = field<std::string>(task, "type", "");
  json rec = task;
  rec["user"] = user;
  rec["client"] = clientId;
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
    for (const auto& idj : field<json>(task, "attachment_ids", json::array())) {
      int64_t id = idj.get<int64_t>();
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
      if (a.blobType == kBlobTypeImage || a.blobType == 3) a.previewUrl = a.playableUrl;
      m.attachments.push_back(std::move(a));
    }
    std::string otid = std::to_string(field<int64_t>(task, "otid", 0));
    addRow(table, "replaceOptimisticMessage",
           {{"offline_threading_id", otid}, {"message_id", m.id}});
    t->readMs[user] = m.timestampMs;
    const Message& stored = addMessageLocked(*t, std::move(m));
    Thread& th = *t;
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
    int64_t before = type == "open_thread" ? std::numeric_limits<int64_t>::max()
                                           : field<int64_t>(task, "reference_time_ms", 0);
    std::string ref = type == "open_thread" ? std::string()
                                            : field<std::string>(task, "reference_message_id", "");
    merge(table, messagePageLocked(*t, before, ref));
    return nullptr;
  }
  if (type == "get_contact") {
    auto p = people_.find(field<int64_t>(task, "contact_id", 0));
    if (p != people_.end()) addRow(table, "deleteThenInsertContact", contactRow(p->second));
    return nullptr;
  }
  return protoError("bad_request", "unknown task type \"" + type + "\"");
}

json World::runTasks(int64_t user, const std::string& clientId, const json& tasks) {
  MutexLock l(mu_);
  json table = json::object();
  for (const auto& task : tasks) {
    json err = runTaskLocked(user, clientId, task, table);
    if (!err.is_null()) return err;
  }
  return {{"cursor", cursorLocked(user)}, {"table", table}};
}

json World::upload(int64_t user, int64_t thread, const std::string& name, const std::string& mime,
                   size_t size) {
  MutexLock l(mu_);
  int64_t id = nextUpload_++;
  json ids = {{"video_id", 0}, {"audio_id", 0}, {"image_id", 0}, {"gif_id", 0}, {"file_id", 0}};
  const char* slot = "file_id";
  int64_t blob = kBlobTypeFile;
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

json World::registerDevice(int64_t user) {
  MutexLock l(mu_);
  return {{"user_id", user}, {"device_id", nextDevice_++}};
}

// ---- live connections ----

std::shared_ptr<LiveConn> World::openLive(int64_t user, const std::string& clientId) {
  MutexLock l(mu_);
  auto c = std::make_shared<LiveConn>();
  c->id = nextLive_++;
  c->user = user;
  c->clientId = clientId;
  json hello = {{"type", "hello"}, {"cursor", "sb:" + std::to_string(syncSeq_[user])}};
  c->frames.push_back(hello.dump() + "\n");
  live_[c->id] = c;
  return c;
}

void World::closeLive(const std::shared_ptr<LiveConn>& c) {
  MutexLock l(mu_);
  live_.erase(c->id);
}

LiveConn::End World::takeFrames(const std::shared_ptr<LiveConn>& c, int waitMs,
                                std::vector<std::string>& out) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  MutexLock l(mu_);
  while (c->frames.empty() && c->end == LiveConn::End::kNone && !stopping_) {
    if (!cv_.waitUntil(mu_, until) && std::chrono::steady_clock::now() >= until) break;
  }
  while (!c->frames.empty()) {
    out.push_back(std::move(c->frames.front()));
    c->frames.pop_front();
  }
  return stopping_ ? LiveConn::End::kClose : c->end;
}

int World::dropLive(int64_t user, bool permanent, const json& error) {
  MutexLock l(mu_);
  int n = 0;
  for (auto& [id, c] : live_) {
    if (c->user != user || c->end != LiveConn::End::kNone) continue;
    if (permanent) {
      c->frames.push_back(json{{"type", "error"}, {"error", error}}.dump() + "\n");
      c->end = LiveConn::End::kClose;
    } else {
      c->end = LiveConn::End::kDrop;
    }
    ++n;
  }
  cv_.notifyAll();
  return n;
}

int World::pushRaw(int64_t user, const std::string& line) {
  MutexLock l(mu_);
  int n = 0;
  for (auto& [id, c] : live_) {
    if (c->user == user && c->end == LiveConn::End::kNone) {
      c->frames.push_back(line + "\n");
      ++n;
    }
  }
  cv_.notifyAll();
  return n;
}

int World::liveCount(int64_t user) const {
  MutexLock l(mu_);
  int n = 0;
  for (const auto& [id, c] : live_) n += (c->user == user && c->end == LiveConn::End::kNone);
  return n;
}

// ---- the other side ----

json World::deliver(const json& desc) {
  MutexLock l(mu_);
  int64_t key = field<int64_t>(desc, "thread", 0);
  Thread* t = threadLocked(key);
  if (!t) return controlError("unknown thread " + std::to_string(key));
  Message m;
  m.sender = field<int64_t>(desc, "from", 0);
  if (!isParticipant(*t, m.sender)) return controlError("sender is not in the thread");
  m.id = field<std::string>(desc, "id", "");
  if (m.id.empty()) m.id = nextMessageIdLocked();
  m.text = field<std::string>(desc, "text", "");
  m.replyTo = field<std::string>(desc, "reply_to", "");
  m.timestampMs = field<int64_t>(desc, "timestamp_ms", 0);
  if (m.timestampMs == 0) m.timestampMs = nowLocked();
  std::string kind = field<std::string>(desc, "kind", "text");
  std::string url = field<std::string>(desc, "url", "");
  std::string fileName = field<std::string>(desc, "file_name", "");
  auto media = [&](const char* def) { return url.empty() ? baseUrl_ + "/media/" + def : url; };
  Attachment a;
  if (kind == "photo") {
    a.blobType = kBlobTypeImage;
    a.previewUrl = media("photo.jpg");
  } else if (kind == "video") {
    a.blobType = 4;
    a.playableUrl = media("video.mp4");
    a.previewUrl = a.playableUrl + ".jpg";
  } else if (kind == "audio") {
    a.blobType = 12;
    a.playableUrl = media("audio.mp4");
  } else if (kind == "file") {
    a.blobType = kBlobTypeFile;
    a.fileName = fileName.empty() ? "tai-lieu.pdf" : fileName;
    a.playableUrl = media(a.fileName.c_str());
  } else if (kind == "sticker") {
    a.kind = Attachment::Kind::kSticker;
    a.imageUrl = media("sticker.png");
  } else if (kind == "link") {
    a.kind = Attachment::Kind::kXma;
    a.titleText = field<std::string>(desc, "title", "");
    a.actionUrl = url;
    a.previewUrl = field<std::string>(desc, "preview_url", "");
  } else if (kind == "service") {
    m.admin = true;
  } else if (kind != "text") {
    return controlError("unknown kind \"" + kind + "\"");
  }
  if (kind != "text" && kind != "service") m.attachments.push_back(a);
  if (m.sender != 0) t->readMs[m.sender] = std::max(t->readMs[m.sender], m.timestampMs);
  std::string id = m.id;
  int64_t ts = m.timestampMs;
  const Message& stored = addMessageLocked(*t, std::move(m));
  Thread& th = *t;
  pushLocked(t->participants, "", [&](int64_t u) {
    json tb = json::object();
    addRow(tb, "updateOrInsertThread", threadRow(th, u));
    addMessageRows(tb, th, stored, "insertMessage");
    return tb;
  });
  return {{"id", id}, {"timestamp_ms", ts}};
}

namespace {
// The message with id mid in t, or t.messages.end().
auto findMessage(Thread& t, const std::string& mid) {
  return std::find_if(t.messages.begin(), t.messages.end(),
                      [&](const Message& x) { return x.id == mid; });
}
}  // namespace

json World::react(int64_t key, const std::string& mid, int64_t user, const std::string& reaction) {
  MutexLock l(mu_);
  Thread* t = threadLocked(key);
  if (!t) return controlError("unknown thread");
  auto m = findMessage(*t, mid);
  if (m == t->messages.end()) return controlError("unknown message");
  if (reaction.empty()) {
    m->reactions.erase(user);
  } else {
    m->reactions[user] = reaction;
  }
  pushLocked(t->participants, "", [&](int64_t) {
    json tb = json::object();
    if (reaction.empty()) {
      addRow(tb, "deleteReaction", {{"thread_key", key}, {"message_id", mid}, {"actor_id", user}});
    } else {
      addRow(
          tb, "upsertReaction",
          {{"thread_key", key}, {"message_id", mid}, {"actor_id", user}, {"reaction", reaction}});
    }
    return tb;
  });
  return {{"ok", true}};
}

json World::edit(int64_t key, const std::string& mid, const std::string& text) {
  MutexLock l(mu_);
  Thread* t = threadLocked(key);
  if (!t) return controlError("unknown thread");
  auto m = findMessage(*t, mid);
  if (m == t->messages.end()) return controlError("unknown message");
  m->text = text;
  pushLocked(t->participants, "", [&](int64_t) {
    json tb = json::object();
    addRow(tb, "editMessage", {{"message_id", mid}, {"text", text}});
    return tb;
  });
  return {{"ok", true}};
}

json World::removeMessage(int64_t key, const std::string& mid, bool unsend) {
  MutexLock l(mu_);
  Thread* t = threadLocked(key);
  if (!t) return controlError("unknown thread");
  auto m = findMessage(*t, mid);
  if (m == t->messages.end()) return controlError("unknown message");
  if (unsend) {
    m->unsent = true;
  } else {
    t->messages.erase(m);
  }
  pushLocked(t->participants, "", [&](int64_t) {
    json tb = json::object();
    addRow(tb, "deleteMessage", {{"thread_key", key}, {"message_id", mid}});
    return tb;
  });
  return {{"ok", true}};
}

json World::markRead(int64_t key, int64_t user, int64_t wm) {
  MutexLock l(mu_);
  Thread* t = threadLocked(key);
  if (!t || !isParticipant(*t, user)) return controlError("unknown thread or user");
  if (wm == 0) wm = nowLocked();
  t->readMs[user] = std::max(t->readMs[user], wm);
  int64_t now = t->readMs[user];
  pushLocked({user}, "", [&](int64_t) {
    json tb = json::object();
    addRow(tb, "markThreadRead", {{"thread_key", key}, {"read_watermark_ms", now}});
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
  std::vector<int64_t> who = user ? std::vector<int64_t>{user} : t->participants;
  if (user) {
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
  if (secureId == 0) secureId = 9'000'000'000'000'000 + key;
  if (secureId == key || threads_.count(secureId)) return controlError("bad secure thread id");
  Thread s;
  s.key = secureId;
  s.type = group ? 16 : 15;
  s.name = t->name;
  s.picture = t->picture;
  s.participants = t->participants;
  s.lastActivityMs = t->lastActivityMs;
  std::vector<int64_t> who = t->participants;
  hybrid_[key] = secureId;
  Thread& sec = threads_[secureId] = std::move(s);
  pushLocked(who, "", [&](int64_t u) {
    json tb = json::object();
    addRow(tb, "verifyHybridThreadExists",
           {{"thread_key", key}, {"secure_thread_id", secureId}, {"is_group", group}});
    addRow(tb, "updateOrInsertThread", threadRow(sec, u));
    return tb;
  });
  return {{"ok", true}, {"secure_thread_id", secureId}};
}

// ---- faults and records ----

void World::addFault(Fault f) {
  MutexLock l(mu_);
  faults_.push_back(std::move(f));
}

void World::clearFaults() {
  MutexLock l(mu_);
  faults_.clear();
}

std::optional<Fault> World::takeFault(const std::string& op, int64_t user) {
  MutexLock l(mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->op != op || (it->user != 0 && it->user != user)) continue;
    Fault f = *it;
    if (--it->count <= 0) faults_.erase(it);
    return f;
  }
  return std::nullopt;
}

namespace {
// The records of one user (every record for user 0).
json recordsOf(const std::vector<json>& records, int64_t user) {
  json out = json::array();
  for (const auto& r : records) {
    if (user == 0 || r["user"] == user) out.push_back(r);
  }
  return out;
}
}  // namespace

json World::tasks(int64_t user) const {
  MutexLock l(mu_);
  return recordsOf(tasks_, user);
}

json World::uploads(int64_t user) const {
  MutexLock l(mu_);
  return recordsOf(uploads_, user);
}

void World::clearRecords() {
  MutexLock l(mu_);
  tasks_.clear();
  uploads_.clear();
}

bool World::sleepMs(int64_t ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  MutexLock l(mu_);
  while (!stopping_ && std::chrono::steady_clock::now() < until) cv_.waitUntil(mu_, until);
  return !stopping_;
}

void World::shutdown() {
  MutexLock l(mu_);
  stopping_ = true;
  cv_.notifyAll();
}

}  // namespace mx::sandbox
