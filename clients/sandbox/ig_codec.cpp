#include "clients/sandbox/ig_codec.h"

#include <charconv>
#include <limits>

namespace mx::sandbox {
namespace {

using nlohmann::json;

// Folds three cases into nullptr: j is no object, the key is absent, or its value is null. The
// pointer returned points into j, so it may be used only while j lives and is unchanged.
const json* member(const json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() || it->is_null() ? nullptr : &*it;
}

// The type test comes before get because get throws on another type. Numbers are not converted:
// {"id":5} read here gives "".
std::string str(const json& j, const char* key) {
  const json* v = member(j, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Only a JSON true counts; 1 and "true" give false.
bool flag(const json& j, const char* key) {
  const json* v = member(j, key);
  return v && v->is_boolean() && v->get<bool>();
}

// Calls fn(entry) for each entry of a list member (none when it is no list).
template <class F>
void each(const json& j, const char* key, F fn) {
  const json* v = member(j, key);
  if (!v || !v->is_array()) return;
  for (const auto& e : *v) fn(e);
}

// An object with none of these members still gives an attachment, with five empty texts; only a
// non-object gives nullopt. The values fill the struct by position, and as all are texts, two
// swapped ones would still compile.
std::optional<IGAttachment> attachment(const json& j) {
  if (!j.is_object()) return std::nullopt;
  return IGAttachment{str(j, "cdn_url"), str(j, "fallback_url"), str(j, "preview_cdn_url"),
                      str(j, "preview_fallback_url"), str(j, "dash_manifest")};
}

// An unreadable entry keeps its place as nullopt, so positions match the service's list: [{...},
// 3, {...}] gives three entries with the middle one empty.
IGAttachments attachments(const json& j) {
  IGAttachments out;
  each(j, "attachments", [&](const json& e) { out.push_back(attachment(e)); });
  return out;
}

// Takes the parent record and a key, where attachment() takes the record itself.
std::optional<IGPreviewImage> preview(const json& j, const char* key) {
  const json* v = member(j, key);
  if (!v || !v->is_object()) return std::nullopt;
  return IGPreviewImage{str(*v, "url"), str(*v, "fallback_url")};
}

std::optional<IGExtendedContent> extended(const json& j) {
  const json* v = member(j, "extended");
  if (!v || !v->is_object()) return std::nullopt;
  IGExtendedContent e;
  e.title = str(*v, "title");
  e.titleText = str(*v, "title_text");
  e.headerTitleText = str(*v, "header_title_text");
  e.targetUrl = str(*v, "target_url");
  e.previewImage = preview(*v, "preview_image");
  e.xmaPreviewImage = preview(*v, "xma_preview_image");
  return e;
}

std::optional<IGReadReceipt> receipt(const json& j) {
  if (!j.is_object()) return std::nullopt;
  return IGReadReceipt{igInt(j, "participant_id"), igInt(j, "watermark_ms")};
}

std::optional<IGReaction> reaction(const json& j) {
  if (!j.is_object()) return std::nullopt;
  return IGReaction{igInt(j, "sender_fbid"), str(j, "reaction")};
}

// An unset value leaves the key out altogether rather than sending null, while a set but empty
// text is still written as "".
void putOptional(json& j, const char* key, const std::optional<std::string>& v) {
  if (v) j[key] = *v;
}

}  // namespace

int64_t igInt(const json& j, const char* key) {
  const json* v = member(j, key);
  if (!v) return 0;
  // Tested first because nlohmann's is_number_integer is also true for unsigned numbers. Without
  // this branch a value above the int64_t maximum would be converted to a wrong number; here
  // 9223372036854775808 gives 0.
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    return u > uint64_t(std::numeric_limits<int64_t>::max()) ? 0 : static_cast<int64_t>(u);
  }
  // Negative numbers of a parsed body arrive here. A floating-point number matches no branch, so
  // 5.0 gives 0.
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    int64_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // The whole text has to be the number: "-7" gives -7, but "12a" stops before its end, "+7" and
    // " 7" do not start a number for from_chars, and a value out of range sets ec, so all of these
    // give 0.
    if (ec == std::errc() && end == s.data() + s.size() && !s.empty()) return n;
  }
  return 0;
}

// Has no nullopt case: input that is no object gives a viewer of five empty texts.
IGViewer decodeIGViewer(const json& j) {
  return IGViewer{str(j, "user_id"), str(j, "full_name"), str(j, "username"),
                  str(j, "profile_pic_url"), str(j, "hd_profile_pic_url")};
}

std::optional<IGUser> decodeIGUser(const json& j) {
  if (!j.is_object()) return std::nullopt;
  return IGUser{igInt(j, "messaging_id"), str(j, "username"), str(j, "full_name"),
                str(j, "user_id"), str(j, "profile_pic_url")};
}

// The kind member picks the type to build. An unknown or missing kind is kept as IGOtherContent,
// so nullopt means only that j was no object.
std::optional<IGContent> decodeIGContent(const json& j) {
  if (!j.is_object()) return std::nullopt;
  const std::string kind = str(j, "kind");
  if (kind == "text") return IGTextContent{str(j, "text")};
  if (kind == "image") return IGImageContent{attachments(j)};
  if (kind == "video") return IGVideoContent{attachments(j)};
  if (kind == "multi_media") return IGMultiMediaContent{attachments(j)};
  if (kind == "view_once_image" || kind == "view_once_video") {
    // View-once kinds carry a single object here, not a list. If it is missing or unreadable the
    // content is still returned, with its view mode and no attachment.
    const json* a = member(j, "attachment");
    auto att = a ? attachment(*a) : std::nullopt;
    if (kind == "view_once_image") return IGViewOnceImageContent{igInt(j, "view_mode"), att};
    return IGViewOnceVideoContent{igInt(j, "view_mode"), att};
  }
  if (kind == "animated") {
    IGAnimatedContent c;
    each(j, "attachments", [&](const json& e) {
      // Returns early but still adds an entry, keeping the list's positions as attachments() does.
      // The audio branch below does the same.
      if (!e.is_object()) return c.attachments.push_back(std::nullopt);
      c.attachments.push_back(
          IGAnimatedAttachment{str(e, "preview_url"), str(e, "webp_url"), flag(e, "is_sticker")});
    });
    return c;
  }
  if (kind == "audio") {
    IGAudioContent c;
    each(j, "attachments", [&](const json& e) {
      if (!e.is_object()) return c.attachments.push_back(std::nullopt);
      c.attachments.push_back(IGAudioAttachment{str(e, "cdn_url")});
    });
    return c;
  }
  if (kind == "sticker") return IGStickerContent{str(j, "preview_url")};
  if (kind == "shared") return IGSharedContent{extended(j), str(j, "extended_text")};
  if (kind == "admin_text") return IGAdminTextContent{};
  return IGOtherContent{kind};
}

std::optional<IGMessage> decodeIGMessage(const json& j) {
  if (!j.is_object()) return std::nullopt;
  IGMessage m;
  m.id = str(j, "id");
  m.senderMessagingId = igInt(j, "sender_fbid");
  m.threadId = str(j, "thread_id");
  m.timestampMs = igInt(j, "timestamp_ms");
  m.text = str(j, "text");
  m.snippet = str(j, "snippet");
  m.replyToId = str(j, "reply_to_id");
  // A sender object without a readable user still gives an IGSender with its display name. The
  // sender's id does not depend on this object, as it was read from the message's own sender_fbid.
  if (const json* s = member(j, "sender"); s && s->is_object()) {
    const json* u = member(*s, "user");
    m.sender = IGSender{str(*s, "display_name"), u ? decodeIGUser(*u) : std::nullopt};
  }
  each(j, "reactions", [&](const json& e) { m.reactions.push_back(reaction(e)); });
  if (const json* c = member(j, "content")) m.content = decodeIGContent(*c);
  return m;
}

std::optional<IGMessagePage> decodeIGMessagePage(const json& j) {
  if (!j.is_object()) return std::nullopt;
  IGMessagePage p;
  // An unreadable item becomes a nullopt entry, so it costs neither the other messages nor the
  // cursor.
  each(j, "items", [&](const json& e) { p.messages.push_back(decodeIGMessage(e)); });
  p.endCursor = str(j, "end_cursor");
  p.hasNext = flag(j, "has_next");
  return p;
}

std::optional<IGThread> decodeIGThread(const json& j) {
  if (!j.is_object()) return std::nullopt;
  IGThread t;
  t.id = str(j, "id");
  t.threadKey = igInt(j, "thread_key");
  t.longId = str(j, "long_id");
  t.group = flag(j, "is_group");
  if (const json* v = member(j, "viewer")) t.viewer = decodeIGUser(*v);
  t.title = str(j, "title");
  t.pictureUrl = str(j, "picture_url");
  each(j, "participants", [&](const json& e) { t.participants.push_back(decodeIGUser(e)); });
  t.lastActivityMs = igInt(j, "last_activity_ms");
  // Without this member t.messages keeps its default, which differs from a page that was sent with
  // an empty list.
  if (const json* m = member(j, "messages")) t.messages = decodeIGMessagePage(*m);
  each(j, "read_receipts", [&](const json& e) { t.readReceipts.push_back(receipt(e)); });
  t.markedUnread = flag(j, "marked_unread");
  t.folder = str(j, "folder");
  return t;
}

std::optional<IGThreadPage> decodeIGThreadPage(const json& j) {
  if (!j.is_object()) return std::nullopt;
  IGThreadPage p;
  each(j, "threads", [&](const json& e) { p.threads.push_back(decodeIGThread(e)); });
  p.endCursor = str(j, "end_cursor");
  p.hasNext = flag(j, "has_next");
  return p;
}

// The thread id stands on the frame itself, while the kind and its details are inside "update".
std::optional<IGUpdate> decodeIGUpdate(const json& frame) {
  const json* u = member(frame, "update");
  if (!u || !u->is_object()) return std::nullopt;
  const std::string kind = str(*u, "kind");
  if (kind.empty()) return std::nullopt;
  IGUpdate up;
  up.threadId = str(frame, "thread_id");
  const std::string mid = str(*u, "message_id");
  if (kind == "name_changed") {
    up.change = IGNameChanged{};
  } else if (kind == "new_message") {
    const json* m = member(*u, "message");
    // A new_message with no readable message is still reported, holding nullopt.
    up.change = IGNewMessage{m ? decodeIGMessage(*m) : std::nullopt};
  } else if (kind == "reaction_added") {
    const json* r = member(*u, "reaction");
    // Here a missing or unreadable reaction becomes a default IGReaction instead of nullopt, so
    // the message id still gets through.
    up.change = IGReactionAdded{mid, r ? reaction(*r).value_or(IGReaction{}) : IGReaction{}};
  } else if (kind == "reaction_removed") {
    up.change = IGReactionRemoved{mid, igInt(*u, "sender_fbid")};
  } else if (kind == "marked_read") {
    up.change = IGMarkedRead{igInt(*u, "read_ms")};
  } else if (kind == "edited") {
    up.change = IGEdited{mid, str(*u, "text")};
  } else if (kind == "unsent") {
    up.change = IGUnsent{mid};
  } else {
    // A kind not listed above is no failure: its name is passed on, and the thread id with it.
    up.change = IGIgnoredUpdate{kind};
  }
  return up;
}

UploadedMedia decodeIGUpload(const json& j) {
  return UploadedMedia{igInt(j, "video_id"), igInt(j, "audio_id"), igInt(j, "image_id"),
                       igInt(j, "gif_id"), igInt(j, "file_id")};
}

std::vector<std::string> decodeIGErrors(const json& answer) {
  std::vector<std::string> out;
  // Each entry gives one text, so an empty result means that the list was absent, empty or no
  // list.
  each(answer, "errors", [&](const json& e) {
    std::string m = str(e, "message");
    out.push_back(m.empty() ? "error" : m);
  });
  return out;
}

json encodeIGVars(const IGThreadDetailVars& v) {
  json j = {{"thread_id", v.threadId},
            {"initial_message_count", v.initialMessageCount},
            {"chat_themes", v.chatThemes},
            {"ai_account_label", v.aiAccountLabel}};
  // Sent as null when unset, unlike the optional members of the other overloads, which are left
  // out. Both arms are wrapped in json because the conditional needs one common type.
  j["min_sequence_id"] = v.minSequenceId ? json(*v.minSequenceId) : json(nullptr);
  return j;
}

json encodeIGVars(const IGMessageListVars& v) {
  json j = {{"after", v.after},
            {"first", v.first},
            {"thread_id", v.threadId},
            {"initial_message_count", v.initialMessageCount}};
  putOptional(j, "before", v.before);
  if (v.last) j["last"] = *v.last;
  putOptional(j, "newer_than_id", v.newerThanId);
  putOptional(j, "older_than_id", v.olderThanId);
  return j;
}

// The viewer's id goes out as decimal text, 42 as "42", while the other members keep the type they
// have in v.
json encodeIGVars(const IGThreadListVars& v) {
  json j = {{"count", v.count},
            {"cursor", v.cursor},
            {"folder", v.folder},
            {"viewer_messaging_id", std::to_string(v.viewerMessagingId)},
            {"pinned_threads", v.pinnedThreads},
            {"max_unread_messages", v.maxUnreadMessages},
            {"ai_account_label", v.aiAccountLabel},
            {"thread_list_actions", v.threadListActions}};
  if (v.newerThanMs) j["newer_than_ms"] = *v.newerThanMs;
  return j;
}

json encodeIGVars(const IGTextSendVars& v) {
  json j = {{"thread_id", v.threadId},
            {"offline_threading_id", v.offlineThreadingId},
            {"text", v.text},
            {"send_attribution", v.sendAttribution}};
  if (v.recipients) j["recipients"] = *v.recipients;
  putOptional(j, "reply_to_message_id", v.replyToMessageId);
  putOptional(j, "mentions", v.mentions);
  putOptional(j, "commands", v.commands);
  putOptional(j, "forwarding_data", v.forwardingData);
  return j;
}

json encodeIGVars(const IGMediaSendVars& v) {
  json j = {{"attachment_id", v.attachmentId},
            {"thread_id", v.threadId},
            {"offline_threading_id", v.offlineThreadingId}};
  putOptional(j, "reply_to_message_id", v.replyToMessageId);
  putOptional(j, "forwarding_data", v.forwardingData);
  return j;
}

json encodeIGVars(const IGMarkReadVars& v) {
  // nlohmann makes an object of this list because each inner pair starts with a text; an element
  // of another shape would turn the whole into an array.
  return {{"thread_id", v.threadId}, {"message_id", v.messageId}, {"item_id", v.itemId}};
}

json encodeIGVars(const IGMarkReadValidationVars& v) {
  json j = {{"thread_id", v.threadId},
            {"message_id", v.messageId},
            {"message_timestamp_ms", v.messageTimestampMs}};
  putOptional(j, "item_id", v.itemId);
  return j;
}

json encodeIGVars(const IGUnsendVars& v) {
  return {{"message_id", v.messageId}, {"send_data_thread_id", v.sendDataThreadId}};
}

json encodeIGVars(const IGDeleteThreadVars& v) {
  return {{"thread_id", v.threadId}, {"move_future_requests_to_spam", v.moveFutureRequestsToSpam}};
}

// The order of the tests matters: the named kinds win over the status, so "checkpoint" answered
// with 429 is kCheckpoint and not kRateLimited.
Error igServiceError(const json& e, long status) {
  const std::string kind = str(e, "kind"), url = str(e, "url");
  std::string msg = str(e, "message");
  const std::string http = "HTTP status " + std::to_string(status);
  // Uses the service's message or else the fallback. With no message, "checkpoint" gives
  // "checkpoint required" at status 200 and "checkpoint required (HTTP status 400)" at 400.
  auto text = [&](const char* fallback) {
    std::string t = msg.empty() ? std::string(fallback) : msg;
    return status == 200 ? t : t + " (" + http + ")";
  };
  if (kind == "checkpoint") return Error(text("checkpoint required"), ErrKind::kCheckpoint, 0, url);
  if (kind == "suspended") return Error(text("account suspended"), ErrKind::kSuspended, 0, url);
  if (kind == "consent") return Error(text("consent required"), ErrKind::kConsent, 0, url);
  if (kind == "logged_out")
    return Error("logged out: " + text("login required"), ErrKind::kNotLoggedIn);
  if (kind == "token_invalid") {
    return Error("session no longer valid: " + text("token invalid"), ErrKind::kTokenInvalid);
  }
  if (kind == "no_messaging_id") {
    return Error(text("the session has no messaging user id"), ErrKind::kNoMessagingId);
  }
  // The error carries 429 whatever the status was, so a rate_limited kind answered with 400 has
  // the same code as a plain 429.
  if (kind == "rate_limited" || status == 429) {
    return Error("unexpected " + http + ": " + (msg.empty() ? "rate limited" : msg),
                 ErrKind::kRateLimited, 429);
  }
  if (status != 200) {
    return Error("unexpected " + http + (msg.empty() ? "" : ": " + msg), ErrKind::kHttpStatus,
                 status);
  }
  // Reached only with status 200, by a kind that has no branch above.
  return Error("unrecognised service error \"" + kind + "\": " + msg, ErrKind::kBadResponse);
}

Result<json> decodeIGAnswer(long status, std::string_view body) {
  // With exceptions turned off, a body that is not JSON comes back as a discarded value, which the
  // next line tests.
  json j = json::parse(body, nullptr, false);
  const bool object = !j.is_discarded() && j.is_object();
  if (object) {
    // Looked at before the status, so that the service's kind, message and url are not lost behind
    // a bare status error.
    if (const json* e = member(j, "error"); e && e->is_object()) return igServiceError(*e, status);
  }
  // The empty object has no kind or message, so the status alone selects the rate-limit branch and
  // the text is "unexpected HTTP status 429: rate limited".
  if (status == 429) return igServiceError(json::object(), status);
  if (status != 200) {
    return Error("unexpected HTTP status " + std::to_string(status), ErrKind::kHttpStatus, status);
  }
  // Checked after the status, so an HTML page sent with 502 is reported as kHttpStatus 502 and not
  // as a malformed response.
  if (!object) return Error("malformed response from the service", ErrKind::kBadResponse);
  return j;
}

Error igLiveError(const json& e, long status) {
  if (str(e, "kind") != "unauthorized") return igServiceError(e, status);
  const std::string msg = str(e, "message");
  return Error(msg.empty() ? std::string("unauthorized") : msg, ErrKind::kUnauthorized,
               igInt(e, "code"));
}

Result<json> decodeIGLiveAnswer(long status, std::string_view body) {
  json j = json::parse(body, nullptr, false);
  if (!j.is_discarded() && j.is_object()) {
    if (const json* e = member(j, "error"); e && e->is_object()) return igLiveError(*e, status);
  }
  return decodeIGAnswer(status, body);
}

// Covers the first five kinds igServiceError tests for; kNoMessagingId and kRateLimited are not
// among them. A new login-related kind has to be added in both places.
bool isIGAuthError(const Error& e) {
  return is(e, ErrKind::kCheckpoint) || is(e, ErrKind::kSuspended) || is(e, ErrKind::kConsent) ||
         is(e, ErrKind::kNotLoggedIn) || is(e, ErrKind::kTokenInvalid);
}

}  // namespace mx::sandbox
