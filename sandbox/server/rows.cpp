// Renders world records as sync table rows (the JSON of sandbox/PROTOCOL.md).
#include "sandbox/server/rows.h"

namespace mx::sandbox {

// Groups rows by kind: two calls with "insertMessage" leave {"insertMessage": [first, second]}.
// The table may start out null or as an object.
void addRow(json& table, const char* kind, json row) {
  json& list = table[kind];
  // A kind seen for the first time comes back from operator[] as null and becomes a list here.
  if (!list.is_array()) list = json::array();
  list.push_back(std::move(row));
}

// Rows already in `into` stay in front: {"a": [1]} merged with {"a": [2], "b": []} gives {"a": [1,
// 2], "b": []}. A kind with no rows still gets its empty list.
void mergeTable(json& into, const json& from) {
  for (auto it = from.begin(); it != from.end(); ++it) {
    json& list = into[it.key()];
    if (!list.is_array()) list = json::array();
    for (const auto& row : it.value()) list.push_back(row);
  }
}

// Leaves out the person's cookies and old xs values, so a contact row carries no login data.
json contactRow(const Person& p) {
  return {{"id", p.id}, {"name", p.name}, {"profile_picture_url", p.avatar}};
}

// Only the read watermark depends on forUser; it is 0 for a user with no entry in readMs.
json threadRow(const Thread& t, int64_t forUser) {
  auto rd = t.readMs.find(forUser);
  return {{"thread_key", t.key},     {"thread_type", t.type},
          {"thread_name", t.name},   {"thread_picture_url", t.picture},
          {"snippet", t.snippet},    {"last_activity_ms", t.lastActivityMs},
          {"folder_name", t.folder}, {"read_watermark_ms", rd == t.readMs.end() ? 0 : rd->second}};
}

// `kind` names the message row's list only. Attachment rows go to lists of their own and point
// back through message_id.
void addMessageRows(json& table, const Thread& t, const Message& m, const char* kind) {
  addRow(table, kind,
         {{"thread_key", t.key},
          {"message_id", m.id},
          {"sender_id", m.sender},
          {"text", m.unsent ? std::string() : m.text},
          {"timestamp_ms", m.timestampMs},
          {"reply_to_id", m.replyTo},
          {"is_unsent", m.unsent},
          {"is_admin_message", m.admin}});
  // An unsent message is sent as a row with blank text and is_unsent set, and its attachments are
  // held back even though the record may still have them.
  if (m.unsent) return;
  for (const auto& a : m.attachments) {
    switch (a.kind) {
      case Attachment::Kind::kBlob:
        addRow(table, "insertBlobAttachment",
               {{"message_id", m.id},
                {"attachment_type", a.blobType},
                {"preview_url", a.previewUrl},
                {"playable_url", a.playableUrl},
                {"filename", a.fileName}});
        break;
      case Attachment::Kind::kSticker:
        addRow(table, "insertStickerAttachment",
               {{"message_id", m.id}, {"image_url", a.imageUrl}, {"preview_url", a.previewUrl}});
        break;
      case Attachment::Kind::kXma:
        addRow(table, "insertXmaAttachment",
               {{"message_id", m.id},
                {"title_text", a.titleText},
                {"action_url", a.actionUrl},
                {"preview_url", a.previewUrl}});
        break;
      case Attachment::Kind::kPlain:
        addRow(table, "insertAttachment",
               {{"message_id", m.id}, {"title_text", a.titleText}, {"action_url", a.actionUrl}});
        break;
    }
  }
}

}  // namespace mx::sandbox
