#include "clients/sandbox/codec.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <unordered_map>

namespace mx::sandbox {

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes. For '/' (0x2F) c >>
// 4 gives 2 and c & 15 gives 15, so the output is %2F.
std::string urlEncode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Read as unsigned char because std::isalnum is undefined for negative values, and a negative c
  // would index hex out of range.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The atomic counter keeps ids apart even when two threads call within one clock tick. The time
// comes from steady_clock, so it can't be read as a calendar date.
std::string newClientId(std::string_view prefix) {
  static std::atomic<uint64_t> seq{0};
  auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  return std::string(prefix) + std::to_string(now) + "-" + std::to_string(++seq);
}

void renewCookies(const nlohmann::json& answer, CookieSet& cookies, CookieRenewal rule) {
  auto sc = answer.find("set_cookies");
  if (sc == answer.end() || !sc->is_object()) return;
  const bool headerSafe = rule == CookieRenewal::kHeaderSafe;
  for (auto it = sc->begin(); it != sc->end(); ++it) {
    if (!it->is_string() || !cookieTextClean(it.key())) continue;
    const auto& v = it->get_ref<const std::string&>();
    if (!cookieTextClean(v)) continue;
    if (headerSafe && (it.key().empty() || v.empty() || v.find(';') != std::string::npos)) continue;
    cookies.values[it.key()] = v;
  }
}

namespace {

using nlohmann::json;

struct Malformed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Treats an explicit null like an absent key. The pointer refers into row, so it must not be used
// after row changes or goes away.
const json* member(const json& row, const char* key) {
  auto it = row.find(key);
  return it == row.end() || it->is_null() ? nullptr : &*it;
}

// An absent or null field reads as 0 unless required, so callers can't tell it from a real 0. Even
// 5.0 is refused, as nlohmann keeps it as floating point. 9223372036854775807 passes;
// 9223372036854775808 throws.
int64_t intField(const json& row, const char* key, bool required = false) {
  const json* v = member(row, key);
  if (!v) {
    if (required) throw Malformed(std::string("missing ") + key);
    return 0;
  }
  // Unsigned numbers past the int64 range would wrap around to negative ids.
  if (!v->is_number_integer() ||
      (v->is_number_unsigned() &&
       v->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))) {
    throw Malformed(std::string(key) + " is not a 64-bit integer");
  }
  return v->get<int64_t>();
}

// Required means present and not null; an empty string still passes. A value of the wrong type
// throws whether required or not.
std::string stringField(const json& row, const char* key, bool required = false) {
  const json* v = member(row, key);
  if (!v) {
    if (required) throw Malformed(std::string("missing ") + key);
    return {};
  }
  if (!v->is_string()) throw Malformed(std::string(key) + " is not a string");
  return v->get<std::string>();
}

bool boolField(const json& row, const char* key) {
  const json* v = member(row, key);
  if (!v) return false;
  if (!v->is_boolean()) throw Malformed(std::string(key) + " is not a boolean");
  return v->get<bool>();
}

// Calls fn(row) for every row of a kind; the kind must be a list of objects.
template <class F>
void rows(const json& table, const char* kind, F fn) {
  auto it = table.find(kind);
  if (it == table.end() || it->is_null()) return;
  if (!it->is_array()) throw Malformed(std::string(kind) + " is not a list");
  // Rows before a bad one have already gone to fn when it throws, so the caller must discard what
  // it gathered, as decode does with its local table.
  for (const auto& row : *it) {
    if (!row.is_object()) throw Malformed(std::string(kind) + " holds a non-object row");
    fn(row);
  }
}

// Values match ContactRow by position. Name and picture URL are both strings, so swapping them
// would still compile.
ContactRow contact(const json& r) {
  return {intField(r, "id", true), stringField(r, "name"), stringField(r, "profile_picture_url")};
}

ThreadRow thread(const json& r) {
  ThreadRow t;
  t.threadKey = intField(r, "thread_key", true);
  t.threadType = intField(r, "thread_type");
  t.threadName = stringField(r, "thread_name");
  t.pictureUrl = stringField(r, "thread_picture_url");
  t.snippet = stringField(r, "snippet");
  t.lastActivityMs = intField(r, "last_activity_ms");
  t.folderName = stringField(r, "folder_name");
  t.readWatermarkMs = intField(r, "read_watermark_ms");
  return t;
}

MessageRow message(const json& r) {
  MessageRow m;
  m.threadKey = intField(r, "thread_key", true);
  m.messageId = stringField(r, "message_id", true);
  m.senderId = intField(r, "sender_id");
  m.text = stringField(r, "text");
  m.timestampMs = intField(r, "timestamp_ms");
  m.replyToId = stringField(r, "reply_to_id");
  m.isUnsent = boolField(r, "is_unsent");
  m.isAdminMessage = boolField(r, "is_admin_message");
  return m;
}

// Serves new and removed reactions alike. The reaction text is optional, so a removal can name
// just the thread, message and actor.
ReactionRow reaction(const json& r) {
  return {intField(r, "thread_key", true), stringField(r, "message_id", true),
          intField(r, "actor_id", true), stringField(r, "reaction")};
}

ReadMarkRow readMark(const json& r) {
  return {intField(r, "thread_key", true), intField(r, "read_watermark_ms")};
}

// Attachment rows of a table, by message id.
struct Attachments {
  // The SyncMessage here has no row yet; it holds a message's attachment lists until join adds the
  // row.
  std::unordered_map<std::string, SyncMessage> byId;
  SyncMessage join(MessageRow row) const {
    SyncMessage m;
    // The entry is copied, not moved, so a message id found in several rows gets its attachments
    // each time. The copy overwrites all of m, so the row must be set after it, and the lookup
    // must come before row is moved from.
    if (auto it = byId.find(row.messageId); it != byId.end()) m = it->second;
    m.row = std::move(row);
    return m;
  }
};

// Fills a local table and returns it if no row throws, which makes the result all-or-nothing.
// Kinds not named here are ignored. Order matters near the end: attachments and range rows must be
// read before the messages that use them.
SyncTable decode(const json& j) {
  if (!j.is_object()) throw Malformed("the table is not an object");
  SyncTable t;
  rows(j, "verifyHybridThreadExists", [&](const json& r) {
    t.hybridThreads.push_back({intField(r, "thread_key", true),
                               intField(r, "secure_thread_id", true), boolField(r, "is_group")});
  });
  rows(j, "updateThreadAuthorityAndMappingWithOTIDFromJID", [&](const json& r) {
    t.threadAuthorities.push_back(
        {intField(r, "secure_thread_id", true), intField(r, "thread_key", true)});
  });
  rows(j, "verifyContactRowExists", [&](const json& r) { t.contactChecks.push_back(contact(r)); });
  rows(j, "deleteThenInsertContact",
       [&](const json& r) { t.contactReplaces.push_back(contact(r)); });
  rows(j, "deleteThenInsertThread", [&](const json& r) { t.threadReplaces.push_back(thread(r)); });
  rows(j, "updateOrInsertThread", [&](const json& r) { t.threadUpserts.push_back(thread(r)); });
  rows(j, "addParticipantIdToGroupThread", [&](const json& r) {
    t.participants.push_back({intField(r, "thread_key", true), intField(r, "contact_id", true)});
  });
  rows(j, "deleteThread",
       [&](const json& r) { t.threadDeletes.push_back({intField(r, "thread_key", true)}); });
  rows(j, "markThreadRead", [&](const json& r) { t.readMarks.push_back(readMark(r)); });
  rows(j, "markThreadReadV2", [&](const json& r) { t.readMarksV2.push_back(readMark(r)); });
  rows(j, "upsertReaction", [&](const json& r) { t.reactions.push_back(reaction(r)); });
  rows(j, "deleteReaction", [&](const json& r) { t.reactionRemovals.push_back(reaction(r)); });
  rows(j, "editMessage", [&](const json& r) {
    t.edits.push_back({stringField(r, "message_id", true), stringField(r, "text")});
  });
  rows(j, "deleteMessage", [&](const json& r) {
    t.messageDeletes.push_back(
        {intField(r, "thread_key", true), stringField(r, "message_id", true)});
  });
  rows(j, "replaceOptimisticMessage", [&](const json& r) {
    t.replaceOptimistic.push_back(
        {stringField(r, "offline_threading_id", true), stringField(r, "message_id", true)});
  });

  // Attachments come in lists of their own and point to their message by id, so they are gathered
  // here first for join to find.
  Attachments att;
  rows(j, "insertBlobAttachment", [&](const json& r) {
    std::string id = stringField(r, "message_id", true);
    att.byId[id].blobs.push_back({id, intField(r, "attachment_type"), stringField(r, "preview_url"),
                                  stringField(r, "playable_url"), stringField(r, "filename")});
  });
  rows(j, "insertStickerAttachment", [&](const json& r) {
    std::string id = stringField(r, "message_id", true);
    att.byId[id].stickers.push_back(
        {id, stringField(r, "image_url"), stringField(r, "preview_url")});
  });
  rows(j, "insertXmaAttachment", [&](const json& r) {
    std::string id = stringField(r, "message_id", true);
    att.byId[id].xmas.push_back({id, stringField(r, "title_text"), stringField(r, "action_url"),
                                 stringField(r, "preview_url")});
  });
  rows(j, "insertAttachment", [&](const json& r) {
    std::string id = stringField(r, "message_id", true);
    att.byId[id].attachments.push_back(
        {id, stringField(r, "title_text"), stringField(r, "action_url")});
  });

  // History pages: the upserts of threads that have a range row, per thread in row order.
  std::unordered_map<int64_t, size_t> page;
  rows(j, "insertNewMessageRange", [&](const json& r) {
    MessageRangeRow range{intField(r, "thread_key", true), intField(r, "min_timestamp_ms"),
                          intField(r, "max_timestamp_ms"), boolField(r, "has_more_before")};
    // The first range of a thread wins and repeats are skipped, so a thread has one page.
    if (page.count(range.threadKey)) return;
    // Keeps the index the new page is about to get, not a pointer, since push_back may move the
    // pages. With two pages present, the next thread maps to 2.
    page[range.threadKey] = t.historyPages.size();
    t.historyPages.push_back({range.threadKey, range, {}});
  });
  rows(j, "upsertMessage", [&](const json& r) {
    // Decoded before the page lookup, so a malformed row fails the table even when its thread has
    // no range and the message would be left out.
    MessageRow m = message(r);
    auto it = page.find(m.threadKey);
    if (it != page.end()) t.historyPages[it->second].messages.push_back(att.join(std::move(m)));
  });
  rows(j, "insertMessage", [&](const json& r) { t.newMessages.push_back(att.join(message(r))); });
  return t;
}

}  // namespace

// Checks the type of all four fields before looking at kind, so a url of the wrong type gives
// kBadResponse even for a kind that doesn't use it.
Error serviceError(const json& e) {
  std::string kind, msg, url;
  int64_t code = 0;
  try {
    if (!e.is_object()) throw Malformed("not an object");
    kind = stringField(e, "kind");
    msg = stringField(e, "message");
    url = stringField(e, "url");
    code = intField(e, "code");
  } catch (const Malformed& m) {
    return Error(std::string("malformed service error: ") + m.what(), ErrKind::kBadResponse);
  }
  auto text = [&](const char* fallback) { return msg.empty() ? std::string(fallback) : msg; };
  if (kind == "token_invalid") {
    return Error("access token is no longer valid: " + text("token invalid"),
                 ErrKind::kTokenInvalid);
  }
  if (kind == "not_logged_in") {
    return Error("not logged in: " + text("user id is 0"), ErrKind::kNotLoggedIn);
  }
  if (kind == "checkpoint") return Error(text("checkpoint required"), ErrKind::kCheckpoint, 0, url);
  if (kind == "suspended") return Error(text("account suspended"), ErrKind::kSuspended, 0, url);
  if (kind == "consent") return Error(text("consent required"), ErrKind::kConsent, 0, url);
  if (kind == "service_code") {
    // The number goes into both the text and the Error's code: 7 with the message "busy" reads
    // "service error 7: busy".
    return Error("service error " + std::to_string(code) + ": " + text("error"),
                 ErrKind::kServiceCode, code);
  }
  if (kind == "rate_limited") return Error(text("rate limited"), ErrKind::kRateLimited);
  // The secure side no longer knows the device: its keys are of no more use.
  if (kind == "device_removed") return Error(text("device removed"), ErrKind::kUnauthorized);
  // A live gateway refusing the session (code: a socket close code, such as 4003).
  if (kind == "unauthorized") return Error(text("unauthorized"), ErrKind::kUnauthorized, code);
  if (kind == "no_messaging_id") {
    return Error(text("the session has no messaging user id"), ErrKind::kNoMessagingId);
  }
  if (kind == "bad_request") {
    return Error("unexpected HTTP status 400: " + text("bad request"), ErrKind::kHttpStatus, 400);
  }
  if (kind == "error") return Error(text("service failure"));
  if (kind == "snapshot_needed") {
    return Error("snapshot needed: " + text("cursor too old"), ErrKind::kSnapshotNeeded);
  }
  // Quotes the unknown kind so it can be recognised. An absent kind also ends here, with nothing
  // between the quotes.
  return Error("unrecognised service error \"" + kind + "\": " + msg, ErrKind::kBadResponse);
}

Result<json> decodeAnswer(long status, std::string_view body, bool registration) {
  // With exceptions turned off, a body that doesn't parse gives a discarded value, which the next
  // line rules out.
  json j = json::parse(body, nullptr, false);
  bool object = !j.is_discarded() && j.is_object();
  if (object) {
    // Comes before the status check, so a service error keeps its own kind under status 400 and is
    // noticed under 200 too. An "error" that isn't an object is passed over.
    if (auto e = j.find("error"); e != j.end() && e->is_object()) return serviceError(*e);
  }
  // Any status but 200 fails, 204 included. A 401 becomes kUnauthorized for a registration;
  // otherwise it is kHttpStatus with 401 as the code.
  if (status != 200) {
    if (registration) {
      return Error("unexpected status code " + std::to_string(status),
                   status == 401 ? ErrKind::kUnauthorized : ErrKind::kHttpStatus, status);
    }
    return Error("unexpected HTTP status " + std::to_string(status), ErrKind::kHttpStatus, status);
  }
  if (!object) return Error("malformed response from the service", ErrKind::kBadResponse);
  return j;
}

Result<SyncTable> decodeTable(const json& j) {
  // Catches both Malformed from the checks above and nlohmann's own exceptions, which share no
  // type narrower than std::exception.
  try {
    return decode(j);
  } catch (const Malformed& e) {
    return Error(std::string("malformed sync table: ") + e.what(), ErrKind::kBadResponse);
  } catch (const json::exception& e) {
    return Error(std::string("malformed sync table: ") + e.what(), ErrKind::kBadResponse);
  }
}

// std::visit picks the overload for the task held, so a task type without one fails to compile.
// nlohmann turns a braced list into an object when each entry is a pair starting with a string;
// one entry of another shape would make the whole list an array.
json encodeTask(const MessengerTask& task) {
  struct Encoder {
    json operator()(const SendMessageTask& t) const {
      return {{"type", "send_message"},
              {"thread_id", t.threadId},
              {"otid", t.offlineThreadingId},
              {"text", t.text},
              {"source", t.source},
              {"initiating_source", t.initiatingSource},
              {"send_type", t.sendType},
              {"sync_group", t.syncGroup},
              {"attachment_ids", t.attachmentIds},
              {"text_has_links", t.textHasLinks}};
    }
    json operator()(const ThreadMarkReadTask& t) const {
      return {{"type", "mark_thread_read"},
              {"thread_id", t.threadId},
              {"last_read_watermark_ms", t.lastReadWatermarkMs},
              {"sync_group", t.syncGroup}};
    }
    json operator()(const DeleteMessageTask& t) const {
      return {{"type", "delete_message"}, {"message_id", t.messageId}};
    }
    json operator()(const DeleteThreadTask& t) const {
      return {{"type", "delete_thread"},
              {"thread_key", t.threadKey},
              {"remove_type", t.removeType},
              {"sync_group", t.syncGroup}};
    }
    json operator()(const FetchMessagesTask& t) const {
      return {{"type", "fetch_messages"},
              {"thread_key", t.threadKey},
              {"reference_time_ms", t.referenceTimeMs},
              {"reference_message_id", t.referenceMessageId},
              {"sync_group", t.syncGroup},
              {"cursor", t.cursor},
              {"direction", t.direction}};
    }
    json operator()(const OpenThreadTask& t) const {
      return {{"type", "open_thread"}, {"thread_key", t.threadKey}, {"sync_group", t.syncGroup}};
    }
    json operator()(const GetContactTask& t) const {
      return {{"type", "get_contact"}, {"contact_id", t.contactId}};
    }
  };
  return std::visit(Encoder{}, task);
}

Result<MessengerUser> decodeUser(const json& j) {
  try {
    // Without this check a non-object would be reported as a missing id, since a lookup in it
    // finds nothing.
    if (!j.is_object()) throw Malformed("not an object");
    return MessengerUser{intField(j, "id", true), stringField(j, "name"), stringField(j, "avatar")};
  } catch (const Malformed& e) {
    return Error(std::string("malformed user: ") + e.what(), ErrKind::kBadResponse);
  }
}

Result<UploadedMedia> decodeUpload(const json& j) {
  try {
    // No id is required, and one the answer leaves out reads as 0: {"image_id":7} gives 0, 0, 7,
    // 0, 0. The order must match UploadedMedia's fields.
    return UploadedMedia{intField(j, "video_id"), intField(j, "audio_id"), intField(j, "image_id"),
                         intField(j, "gif_id"), intField(j, "file_id")};
  } catch (const Malformed& e) {
    return Error(std::string("malformed upload answer: ") + e.what(), ErrKind::kBadResponse);
  }
}

}  // namespace mx::sandbox
