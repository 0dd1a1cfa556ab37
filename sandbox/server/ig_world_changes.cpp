// Changes to the world: the mutations clients send, the other side's changes (control API), and
// the live frames that tell them.
#include <algorithm>

#include "sandbox/server/ig_content.h"
#include "sandbox/server/ig_render.h"
#include "sandbox/server/ig_vars.h"
#include "sandbox/server/ig_world.h"
#include "sandbox/server/world.h"

namespace mx::sandbox {
namespace {

// The "errors" member is an array holding one object. The mutations refuse a change this way,
// while the control API methods below answer {"error": text}.
json graphqlError(const std::string& message) { return {{"errors", {{{"message", message}}}}}; }

json ok() { return {{"data", {{"ok", true}}}}; }

bool participant(const IGThread& t, int64_t user) {
  return std::find(t.participants.begin(), t.participants.end(), user) != t.participants.end();
}

// The pointer goes into t.items, so use it before anything is added to the thread. Unsent messages
// are found too, since unsending only sets a flag.
IGItem* itemOf(IGThread& t, const std::string& id) {
  for (auto& m : t.items) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

// The content an upload makes, by its MIME type.
const char* uploadKind(const std::string& mime) {
  // This test must come before the "image/" prefix, which would match as well: image/gif gives
  // "animated", image/png gives "image", and application/pdf falls through to "file".
  if (mime == "image/gif") return "animated";
  if (mime.rfind("image/", 0) == 0) return "image";
  if (mime.rfind("video/", 0) == 0) return "video";
  if (mime.rfind("audio/", 0) == 0) return "audio";
  return "file";
}

}  // namespace

// Skips ids the control API gave messages.
std::string IGWorld::newItemIdLocked() {
  // Message ids are unique across threads, so each candidate is looked up in all of them. The
  // counter moves on even when the candidate is taken: with nextItem_ at 3 and "mid.$igsb3" in
  // use, the answer is "mid.$igsb4" and nextItem_ ends at 5.
  for (;;) {
    std::string id = "mid.$igsb" + std::to_string(nextItem_++);
    bool taken = false;
    for (auto& [k, t] : threads_) taken |= itemOf(t, id) != nullptr;
    if (!taken) return id;
  }
}

// Both sends and deliver() add through here, which keeps the thread's activity time, visibility
// and read marks in step with its items. The reference points into t.items, so use it before the
// next item is added.
IGItem& IGWorld::addItemLocked(IGThread& t, IGItem m) {
  // The larger time wins because deliver() may backdate a message: with activity at 9000, a
  // message stamped 4000 leaves the thread at 9000.
  t.lastActivityMs = std::max(t.lastActivityMs, m.timestampMs);
  t.deletedFor.clear();  // a new message brings the thread back
  // Sending counts as having read up to one's own message. This has to read m before the move
  // below.
  t.readMs[m.sender] = std::max(t.readMs[m.sender], m.timestampMs);
  t.items.push_back(std::move(m));
  return t.items.back();
}

void IGWorld::pushUserLocked(int64_t user, const std::string& exceptClient, const json& frame) {
  // dump() without indentation writes a single line and escapes line breaks inside texts, so the
  // added newline marks the end of the frame.
  w_.pushChannel(user, kIGChannel, exceptClient, frame.dump() + "\n");
}

// The acting user is a participant too, so their other clients hear of the change, while the
// client that made it learns from its answer. Control API changes pass an empty client id, since
// no client made them.
void IGWorld::pushThreadLocked(const IGThread& t, const std::string& exceptClient,
                               const json& update) {
  json frame = {{"type", "update"}, {"thread_id", t.id}, {"update", update}};
  for (int64_t p : t.participants) pushUserLocked(p, exceptClient, frame);
}

json IGWorld::newMessageUpdateLocked(const IGThread& t, const IGItem& m) const {
  return {{"kind", "new_message"}, {"message", igMessageRecord(t, m, users_)}};
}

// Sends are idempotent by sender and offline threading id, so a client may repeat one whose answer
// it lost. The new item is stored before its frame is pushed and its id is answered.
json IGWorld::sendTextLocked(int64_t user, const std::string& client, const json& vars) {
  const std::string threadId = varText(vars, "thread_id", true);
  // Called only to check the form, as its result is dropped; the id is kept and compared as text.
  varDecimal(vars, "offline_threading_id");
  const std::string otid = varText(vars, "offline_threading_id");
  const std::string text = varText(vars, "text", true);
  varText(vars, "send_attribution");
  IGThread* t = threadLocked(threadId);
  if (!t || !participant(*t, user)) return graphqlError("thread not found");
  // A repeat gets the first message's id and time, with no second item or frame. The text is not
  // compared, so the same id with another text still answers with the first message.
  for (const auto& m : t->items) {
    if (m.sender == user && m.otid == otid) {
      return {{"data", {{"message_id", m.id}, {"timestamp_ms", m.timestampMs}}}};
    }
  }
  IGItem m;
  m.id = newItemIdLocked();
  m.sender = user;
  m.timestampMs = w_.nowMs();
  m.text = text;
  m.otid = otid;
  m.replyTo = varText(vars, "reply_to_message_id");
  m.content = {{"kind", "text"}, {"text", text}};
  const IGItem& added = addItemLocked(*t, std::move(m));
  pushThreadLocked(*t, client, newMessageUpdateLocked(*t, added));
  return {{"data", {{"message_id", added.id}, {"timestamp_ms", added.timestampMs}}}};
}

// Works like sendTextLocked, but the content comes from an earlier upload(), found by the id that
// call returned.
json IGWorld::sendMediaLocked(int64_t user, const std::string& client, const json& vars) {
  const int64_t attachment = varDecimal(vars, "attachment_id");
  const std::string threadId = varText(vars, "thread_id", true);
  varDecimal(vars, "offline_threading_id");
  const std::string otid = varText(vars, "offline_threading_id");
  IGThread* t = threadLocked(threadId);
  if (!t || !participant(*t, user)) return graphqlError("thread not found");
  // Only the uploader may send an upload. The entry stays after a send, so one upload can go into
  // several messages.
  auto up = uploaded_.find(attachment);
  if (up == uploaded_.end() || up->second.first != user) return graphqlError("unknown attachment");
  for (const auto& m : t->items) {
    if (m.sender == user && m.otid == otid) return {{"data", {{"message_id", m.id}}}};
  }
  IGItem m;
  m.id = newItemIdLocked();
  m.sender = user;
  m.timestampMs = w_.nowMs();
  m.otid = otid;
  m.replyTo = varText(vars, "reply_to_message_id");
  // The content is built from the MIME type noted at upload time: image/png makes an "image". The
  // attachment id goes into the last argument, so it differs between uploads.
  m.content = igContentOf({{"kind", uploadKind(up->second.second)}}, cdn_,
                          "up_" + std::to_string(attachment));
  const IGItem& added = addItemLocked(*t, std::move(m));
  pushThreadLocked(*t, client, newMessageUpdateLocked(*t, added));
  return {{"data", {{"message_id", added.id}}}};
}

// The read mark moves up to the named message's time. The reader's other clients get "marked_read"
// and the other participants get "read_receipt", even when the mark did not move.
json IGWorld::markReadLocked(int64_t user, const std::string& client, const json& vars) {
  IGThread* t = threadByLongIdLocked(varText(vars, "thread_id", true));
  const std::string mid = varText(vars, "message_id", true);
  varText(vars, "item_id");
  if (!t || !participant(*t, user)) return graphqlError("thread not found");
  IGItem* m = itemOf(*t, mid);
  if (!m) return graphqlError("message not found");
  int64_t& read = t->readMs[user];
  // Reading an older message never moves the mark back: with the mark at 5000, a message from 3000
  // leaves it at 5000.
  read = std::max(read, m->timestampMs);
  t->markedUnread.erase(user);
  json frame = {{"type", "update"}, {"thread_id", t->id}};
  frame["update"] = {{"kind", "marked_read"}, {"read_ms", read}};
  pushUserLocked(user, client, frame);
  // The same frame is reused with a new update. Receipts name the reader by messagingId, not by
  // the user id that keys readMs.
  frame["update"] = {{"kind", "read_receipt"},
                     {"participant_id", users_.at(user).messagingId},
                     {"watermark_ms", read}};
  for (int64_t p : t->participants) {
    // No client is left out here, because the calling client belongs to the reader, who is
    // skipped.
    if (p != user) pushUserLocked(p, "", frame);
  }
  return ok();
}

json IGWorld::unsendLocked(int64_t user, const std::string& client, const json& vars) {
  const std::string mid = varText(vars, "message_id", true);
  IGThread* t = threadByLongIdLocked(varText(vars, "send_data_thread_id"));
  if (!t || !participant(*t, user)) return graphqlError("thread not found");
  IGItem* m = itemOf(*t, mid);
  if (!m) return graphqlError("message not found");
  if (m->sender != user) return graphqlError("only your own messages can be unsent");
  // The item stays in the list with a flag, so its id remains taken and later lookups still find
  // it.
  m->unsent = true;
  pushThreadLocked(*t, client, {{"kind", "unsent"}, {"message_id", mid}});
  return ok();
}

// Deletes the thread for this user alone: the others keep it and get no frame, and the next
// message added clears the mark.
json IGWorld::deleteThreadLocked(int64_t user, const std::string& client, const json& vars) {
  IGThread* t = threadLocked(varText(vars, "thread_id", true));
  // The value is not used; the call makes a flag that is not a boolean throw BadInput.
  flagOr(vars, "move_future_requests_to_spam", false);
  if (!t || !visibleLocked(*t, user)) return graphqlError("thread not found");
  t->deletedFor.insert(user);
  pushUserLocked(
      user, client,
      {{"type", "update"}, {"thread_id", t->id}, {"update", {{"kind", "thread_deleted"}}}});
  return ok();
}

// ---- the other side ----

json IGWorld::deliver(const json& d) {
  MutexLock l(mu_);
  IGThread* t = threadLocked(varText(d, "thread", true));
  if (!t) return {{"error", "unknown thread"}};
  const int64_t from = needId(d, "from");
  if (!participant(*t, from)) return {{"error", "the sender is no participant"}};
  IGItem m;
  m.id = varText(d, "id");
  if (m.id.empty()) {
    m.id = newItemIdLocked();
  } else {
    // A given id must be unused in every thread, not just this one, since newItemIdLocked keeps
    // ids unique across them.
    for (auto& [k, o] : threads_) {
      if (itemOf(o, m.id)) return {{"error", "message id in use"}};
    }
  }
  m.sender = from;
  m.timestampMs = nonNegativeOr(d, "timestamp_ms", 0);
  // Zero or a missing time means now, so a message cannot be stamped 0; a negative time has
  // already thrown.
  if (m.timestampMs == 0) m.timestampMs = w_.nowMs();
  m.text = varText(d, "text");
  m.replyTo = varText(d, "reply_to");
  m.content = igContentOf(d, cdn_, "m" + std::to_string(nextItem_));
  const IGItem& added = addItemLocked(*t, std::move(m));
  pushThreadLocked(*t, "", newMessageUpdateLocked(*t, added));
  return {{"id", added.id}, {"timestamp_ms", added.timestampMs}};
}

// A user has at most one reaction per message: a new one replaces the old, and an empty string
// removes it. The removal frame goes out even if there was nothing to remove.
json IGWorld::react(const std::string& thread, const std::string& mid, int64_t user,
                    const std::string& reaction) {
  MutexLock l(mu_);
  IGThread* t = threadLocked(thread);
  if (!t || !participant(*t, user)) return {{"error", "unknown thread or user"}};
  IGItem* m = itemOf(*t, mid);
  if (!m) return {{"error", "unknown message"}};
  const int64_t fbid = users_.at(user).messagingId;
  if (reaction.empty()) {
    m->reactions.erase(user);
    pushThreadLocked(*t, "",
                     {{"kind", "reaction_removed"}, {"message_id", mid}, {"sender_fbid", fbid}});
  } else {
    m->reactions[user] = reaction;
    pushThreadLocked(*t, "",
                     {{"kind", "reaction_added"},
                      {"message_id", mid},
                      {"reaction", {{"sender_fbid", fbid}, {"reaction", reaction}}}});
  }
  return {{"ok", true}};
}

json IGWorld::edit(const std::string& thread, const std::string& mid, const std::string& text) {
  MutexLock l(mu_);
  IGThread* t = threadLocked(thread);
  IGItem* m = t ? itemOf(*t, mid) : nullptr;
  if (!m) return {{"error", "unknown thread or message"}};
  m->text = text;
  if (igContentKind(m->content) == "text") m->content["text"] = text;
  pushThreadLocked(*t, "", {{"kind", "edited"}, {"message_id", mid}, {"text", text}});
  return {{"ok", true}};
}

// Unlike unsendLocked, this has no sender to check, so any message can be unsent; the frame is the
// same.
json IGWorld::unsendItem(const std::string& thread, const std::string& mid) {
  MutexLock l(mu_);
  IGThread* t = threadLocked(thread);
  IGItem* m = t ? itemOf(*t, mid) : nullptr;
  if (!m) return {{"error", "unknown thread or message"}};
  m->unsent = true;
  pushThreadLocked(*t, "", {{"kind", "unsent"}, {"message_id", mid}});
  return {{"ok", true}};
}

json IGWorld::rename(const std::string& thread, const std::string& title) {
  MutexLock l(mu_);
  IGThread* t = threadLocked(thread);
  if (!t) return {{"error", "unknown thread"}};
  t->title = title;
  pushThreadLocked(*t, "", {{"kind", "name_changed"}, {"title", title}});
  return {{"ok", true}};
}

json IGWorld::readBy(const std::string& thread, int64_t user, int64_t watermarkMs) {
  MutexLock l(mu_);
  IGThread* t = threadLocked(thread);
  if (!t || !participant(*t, user)) return {{"error", "unknown thread or user"}};
  if (watermarkMs == 0) watermarkMs = w_.nowMs();
  // The mark is set as given and so can move back, unlike in markReadLocked, which only raises it.
  // Zero has become the current time above.
  t->readMs[user] = watermarkMs;
  json frame = {{"type", "update"}, {"thread_id", t->id}};
  frame["update"] = {{"kind", "marked_read"}, {"read_ms", watermarkMs}};
  pushUserLocked(user, "", frame);
  frame["update"] = {{"kind", "read_receipt"},
                     {"participant_id", users_.at(user).messagingId},
                     {"watermark_ms", watermarkMs}};
  for (int64_t p : t->participants) {
    if (p != user) pushUserLocked(p, "", frame);
  }
  return {{"ok", true}};
}

// Sends the description as an update without changing the world, so a later query will not reflect
// it. "user" and "thread" only steer the frame and are taken out of the update itself; the thread
// need not exist.
json IGWorld::pushUpdate(int64_t user, const json& d) {
  MutexLock l(mu_);
  if (!users_.count(user)) return {{"error", "unknown user"}};
  varText(d, "kind", true);
  json update = d;
  update.erase("user");
  update.erase("thread");
  json frame = {{"type", "update"}, {"thread_id", varText(d, "thread")}, {"update", update}};
  return {{"sent", w_.pushChannel(user, kIGChannel, "", frame.dump() + "\n")}};
}

json IGWorld::pushEvent(int64_t user, json frame) {
  return {{"sent", w_.pushChannel(user, kIGChannel, "", frame.dump() + "\n")}};
}

// mu_ is not taken here, nor in pushEvent and pushRaw, because they touch no guarded state, only
// the World. An unknown reason returns before any stream is touched.
json IGWorld::disconnect(int64_t user, const std::string& reason) {
  json error;
  if (reason == "unauthorized") {
    error = {{"kind", "unauthorized"}, {"message", "the gateway refused the session"}};
  } else if (reason == "close_4003") {
    error = {{"kind", "unauthorized"}, {"code", 4003}, {"message", "socket closed with code 4003"}};
  } else if (reason == "no_messaging_id") {
    error = {{"kind", "no_messaging_id"}, {"message", "the session has no messaging user id"}};
  } else if (reason == "network") {
    return {{"ended", w_.endChannel(user, kIGChannel, LiveConn::End::kDrop)}};
  } else {
    return {{"error", "reason must be unauthorized, close_4003, no_messaging_id or network"}};
  }
  // The error frame must be queued before the streams end, or clients would not learn the reason.
  w_.pushChannel(user, kIGChannel, "", json{{"type", "error"}, {"error", error}}.dump() + "\n");
  return {{"ended", w_.endChannel(user, kIGChannel, LiveConn::End::kClose)}};
}

// The line is not parsed or checked, so a test can send clients something that is not valid JSON.
json IGWorld::pushRaw(int64_t user, const std::string& line) {
  return {{"sent", w_.pushChannel(user, kIGChannel, "", line + "\n")}};
}

}  // namespace mx::sandbox
