/*
 * Builds the JSON the protocol serves from the plain user, thread and message records. A thread
 * record nests a first message page, the page nests message records, and those nest user records,
 * with ids looked up in the user map passed along. Nothing here locks or changes state, so the
 * caller must keep the records steady during a call.
 */
#include "sandbox/server/ig_render.h"

namespace mx::sandbox {

using nlohmann::json;

// user_id is written as text while messaging_id stays a number; a client sees both forms side by
// side.
json igUserRecord(const IGUser& u) {
  return {{"messaging_id", u.messagingId},
          {"username", u.userName},
          {"full_name", u.fullName},
          {"user_id", std::to_string(u.userId)},
          {"profile_pic_url", u.picture}};
}

json igViewerRecord(const IGUser& u) {
  return {{"user_id", std::to_string(u.userId)},
          {"full_name", u.fullName},
          {"username", u.userName},
          {"profile_pic_url", u.picture},
          {"hd_profile_pic_url", u.hdPicture}};
}

json igMessageRecord(const IGThread& t, const IGItem& m, const IGUsers& users) {
  json j = {{"id", m.id},
            {"thread_id", t.id},
            {"timestamp_ms", m.timestampMs},
            {"text", m.text},
            {"snippet", m.text},  // the chat list's one-line preview
            {"reply_to_id", m.replyTo},
            {"content", m.content}};
  // A sender the map doesn't know leaves out both sender fields; the message itself is still
  // served.
  if (auto s = users.find(m.sender); s != users.end()) {
    j["sender_fbid"] = s->second.messagingId;
    j["sender"] = {{"display_name", s->second.fullName}, {"user", igUserRecord(s->second)}};
  }
  json reactions = json::array();
  for (const auto& [user, emoji] : m.reactions) {
    auto u = users.find(user);
    // A reaction by an unknown user is kept, with 0 as its sender id.
    reactions.push_back(
        {{"sender_fbid", u == users.end() ? 0 : u->second.messagingId}, {"reaction", emoji}});
  }
  j["reactions"] = std::move(reactions);
  return j;
}

json igMessagePage(const IGThread& t, const IGUsers& users, const std::string& cursor,
                   size_t count) {
  size_t end = t.items.size();  // one past the newest candidate
  if (!cursor.empty()) {
    // A cursor that matches no message leaves end at 0, which gives an empty page with has_next
    // false rather than the newest messages again.
    end = 0;
    for (size_t i = 0; i < t.items.size(); ++i) {
      // The page starts below the cursor's message, so that message isn't repeated. An unsent
      // message still works as a cursor, since it stays in items.
      if (t.items[i].id == cursor) end = i;
    }
  }
  json items = json::array();
  std::string last;
  size_t i = end;
  // Walks from newer to older, and unsent messages don't use up the count. With items A, B
  // (unsent), C, D and count 2 the page is D, C and i stops at 2.
  while (i > 0 && items.size() < count) {
    const IGItem& m = t.items[--i];
    if (m.unsent) continue;
    items.push_back(igMessageRecord(t, m, users));
    last = m.id;
  }
  bool more = false;
  // Only messages still to be shown count as more. In that example A remains, so end_cursor is C
  // and the next page holds just A; were A unsent too, has_next would be false at once.
  for (size_t k = 0; k < i; ++k) more |= !t.items[k].unsent;
  return {{"items", std::move(items)}, {"end_cursor", more ? last : ""}, {"has_next", more}};
}

json igThreadRecord(const IGThread& t, const IGUsers& users, int64_t viewer, size_t messages) {
  json participants = json::array(), receipts = json::array();
  for (int64_t p : t.participants) {
    auto u = users.find(p);
    // Participants missing from the map are skipped, together with their read receipt.
    if (u == users.end()) continue;
    participants.push_back(igUserRecord(u->second));
    // A participant without a stored watermark gets no receipt, rather than one of 0.
    if (auto r = t.readMs.find(p); r != t.readMs.end()) {
      receipts.push_back({{"participant_id", u->second.messagingId}, {"watermark_ms", r->second}});
    }
  }
  json j = {{"id", t.id},
            {"thread_key", t.key},
            {"long_id", t.longId},
            {"is_group", t.group},
            {"title", t.title},
            {"picture_url", t.picture},
            {"participants", std::move(participants)},
            {"last_activity_ms", t.lastActivityMs},
            {"messages", igMessagePage(t, users, "", messages)},
            {"read_receipts", std::move(receipts)},
            {"marked_unread", t.markedUnread.count(viewer) > 0},
            {"folder", t.folder}};
  if (auto v = users.find(viewer); v != users.end()) j["viewer"] = igUserRecord(v->second);
  return j;
}

}  // namespace mx::sandbox
