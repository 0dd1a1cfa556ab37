// Messages: ids, adding them to a thread, and what the other side does with them (delivery,
// reactions, edits, removal).
#include <algorithm>

#include "sandbox/server/attachments.h"
#include "sandbox/server/world.h"
#include "sandbox/server/world_helpers.h"

namespace mx::sandbox {
namespace {

// The message with id mid in t, or t.messages.end().
auto findMessage(Thread& t, const std::string& mid) {
  return std::find_if(t.messages.begin(), t.messages.end(),
                      [&](const Message& x) { return x.id == mid; });
}

}  // namespace

// Needs mu_ held. The id is not entered in messageIds_ here; addMessageLocked does that. If a
// control call already used mid.$sb7 and the counter stands at 7, the result is mid.$sb8.
std::string World::nextMessageIdLocked() {
  std::string id;
  do {
    id = "mid.$sb" + std::to_string(nextMessage_++);
  } while (messageIds_.count(id));  // a control call may have given this id already
  return id;
}

// Needs mu_ held. The returned reference points into t.messages, so it must be used before that
// list changes again; callers render their rows from it under the same lock.
const Message& World::addMessageLocked(Thread& t, Message m) {
  messageIds_.insert(m.id);
  t.lastActivityMs = std::max(t.lastActivityMs, m.timestampMs);
  t.snippet = snippetOf(m);
  // A new message brings the thread back for users who had deleted it.
  t.hiddenFor.clear();
  // Keeps messages in time order, with equal times in order of arrival. Among times 10, 20, 20, a
  // message at 15 goes second and another at 20 goes last.
  auto pos = std::upper_bound(t.messages.begin(), t.messages.end(), m.timestampMs,
                              [](int64_t ts, const Message& x) { return ts < x.timestampMs; });
  return *t.messages.insert(pos, std::move(m));
}

json World::deliver(const json& desc) {
  // Read before taking the lock: a bad description throws BadInput (a 400).
  MessageBody body = messageBodyOf(desc, baseUrl_ + "/media/");
  MutexLock l(mu_);
  int64_t key = field<int64_t>(desc, "thread", 0);
  Thread* t = threadLocked(key);
  if (!t) return controlError("unknown thread " + std::to_string(key));
  Message m;
  m.sender = field<int64_t>(desc, "from", 0);
  if (!isParticipant(*t, m.sender)) return controlError("sender is not in the thread");
  m.id = field<std::string>(desc, "id", "");
  if (!m.id.empty() && messageIds_.count(m.id)) {
    return controlError("message id \"" + m.id + "\" is already used");
  }
  if (m.id.empty()) m.id = nextMessageIdLocked();
  m.text = field<std::string>(desc, "text", "");
  m.replyTo = field<std::string>(desc, "reply_to", "");
  m.timestampMs = field<int64_t>(desc, "timestamp_ms", 0);
  // A missing, null or zero timestamp means now.
  if (m.timestampMs == 0) m.timestampMs = nowLocked();
  m.attachments = std::move(body.attachments);
  m.admin = body.admin;
  // Sending counts as having read up to that message; taking the maximum keeps a backdated message
  // from moving the read mark back. All fields have been read by this point, so a wrong type
  // throws before the thread's messages change.
  if (m.sender != 0) t->readMs[m.sender] = std::max(t->readMs[m.sender], m.timestampMs);
  // Copied now because m is moved into the thread below, while the answer still needs both values.
  std::string id = m.id;
  int64_t ts = m.timestampMs;
  const Message& stored = addMessageLocked(*t, std::move(m));
  Thread& th = *t;
  // No client is excluded: the message comes from the control API, so the sender's own open
  // clients have to learn of it too.
  pushLocked(t->participants, "", [&](int64_t u) {
    json tb = json::object();
    addRow(tb, "updateOrInsertThread", threadRow(th, u));
    addMessageRows(tb, th, stored, "insertMessage");
    return tb;
  });
  return {{"id", id}, {"timestamp_ms", ts}};
}

// A user has at most one reaction per message: a new one replaces the old, and an empty string
// removes it. Removing one that was not there still pushes the row and answers ok.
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
  // The timestamp is left alone, so the message keeps its place in the time order.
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
  // Unsending keeps the message in the list with a flag, while plain removal erases it. Clients
  // get the same deleteMessage row either way, and the id stays in messageIds_, so deliver still
  // refuses to use it again.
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

}  // namespace mx::sandbox
