// The chat, message and event records.
#include "store/views.h"

#include <algorithm>

#include "base/fold.h"

namespace mx {
namespace {

// Turns stored chats and messages into the JSON records and events that go to the host, without
// changing the store. A message first passes through shown(), which settles its text and media
// flags once; record() builds the keys from that result, and msgEvent() adds the chat's fields and
// a preview. Chat rows take another path: writeDialog() writes them as text and dialog() parses
// that text back. Chat ids leave through chatKey(), so records and events name a chat alike.
constexpr std::string_view kSelfSender = "Bạn";
constexpr std::string_view kUnknownMessenger = "Người dùng Messenger";
constexpr std::string_view kUnknownInstagram = "Người dùng Instagram";

// What a message shows: its text and which media it carries. An unsent message shows none.
struct Shown {
  std::string text;
  bool image = false;
  bool video = false;
  bool audio = false;
};

Shown shown(const Msg& m) {
  Shown s;
  // Returning here keeps all three flags false, so addMedia() gives out no address and no
  // "has_media" even if the message still holds its media fields.
  if (m.Unsent) {
    s.text = kUnsentText;
    return s;
  }
  const bool media = m.hasMedia();
  if (!m.text().empty()) {
    s.text = std::string(m.text());
  } else if (m.kind() == kKindFile) {
    // None of the flags below covers a file, so its placeholder doesn't depend on whether media is
    // present.
    s.text = kPreviewFile;
  } else if (m.kind() == kKindSticker && m.photo().empty() && !media) {
    // Placeholder and flag exclude each other: a sticker with no address and no media gets this
    // text and image false, while with either one the text stays empty and image is true.
    s.text = kPreviewSticker;
  } else if (m.kind() == kKindAudio && m.audio().empty() && !media) {
    s.text = kPreviewAudio;
  } else if (m.kind() == kKindVideo && m.video().empty() && !media) {
    s.text = kPreviewVideo;
  }
  // A link counts as an image too once it has a picture; any other kind with a photo address, such
  // as a video with a thumbnail, does not.
  s.image = (!m.photo().empty() || media) &&
            (m.kind() == kKindPhoto || m.kind() == kKindSticker || m.kind() == kKindLink);
  s.video = m.kind() == kKindVideo && (!m.video().empty() || media);
  s.audio = m.kind() == kKindAudio && (!m.audio().empty() || media);
  return s;
}

using Object = nlohmann::json::object_t;

// Adds the media keys. The host fetches bytes through the media route whenever "has_media"
// is set; in Instagram mode that is the way for every image and video.
void addMedia(Object& r, const Msg& m, const Shown& s, bool instagram) {
  bool hasMedia = false;
  std::string_view photoURL;
  if (s.image) {
    // Outside Instagram mode a known address goes out as "photo_url" and needs no media route;
    // without one, "photo_url" stays empty and "has_media" tells the host to fetch.
    if (m.photo().empty() || instagram) hasMedia = true;
    if (!instagram) photoURL = m.photo();
  }
  if (s.video) {
    r.emplace("video", true);
    // Instagram mode hides a video's addresses behind the media route.
    bool hidden = instagram && !m.video().empty();
    if (m.video().empty() || hidden) hasMedia = true;
    if (!hidden) {
      if (!m.video().empty()) r.emplace("video_url", m.video());
      // A video's photo is its thumbnail, and it is held back together with the video address in
      // Instagram mode.
      if (!m.photo().empty()) r.emplace("thumb_url", m.photo());
    }
  }
  if (s.audio) {
    r.emplace("audio", true);
    // Audio ignores the mode: a known address is given out in Instagram mode as well.
    if (!m.audio().empty()) {
      r.emplace("audio_url", m.audio());
    } else {
      hasMedia = true;
    }
  }
  // Present in every record, as an empty string when there is no address to give, unlike the other
  // media keys, which appear only when they apply.
  r.emplace("photo_url", photoURL);
  if (hasMedia) r.emplace("has_media", true);
}

// The message record of m in the chat filed under tid, showing s (whose text it takes). Keys
// are added one by one: a braced list would build a two-element array for every key first.
nlohmann::json record(std::string_view tid, const Msg& m, const ViewCtx& v, Shown&& s) {
  std::string_view sender;
  if (!m.Out) {
    sender = m.senderName();
  } else if (!isBlank(v.ownName)) {
    sender = v.ownName;
  } else {
    sender = kSelfSender;
  }
  nlohmann::json out(nlohmann::json::value_t::object);
  Object& r = out.get_ref<Object&>();
  r.emplace("id", m.id());
  r.emplace("out", m.Out);
  r.emplace("sender", sender);
  r.emplace("sender_id", m.sender());
  // Takes the text out of s. The later steps, addMedia() included, read only the flags of s, which
  // the move leaves intact.
  r.emplace("text", std::move(s.text));
  r.emplace("photo", s.image);
  r.emplace("service", m.kind() == kKindSystem);
  r.emplace("date", m.Date);
  r.emplace("chat_id", chatKey(v, tid));
  if (m.hasReacts()) r.emplace("reacts", reactSummary(m.reacts()));
  if (s.image && m.kind() == kKindSticker) r.emplace("sticker", true);
  addMedia(r, m, s, v.instagram);
  if (!m.gone().empty()) r.emplace("gone", m.gone());
  return out;
}

// The "preview" of m's event: a placeholder for stickers, the kind before the text of photos
// and videos, and in a group the sender's name before another's message.
std::string eventPreview(const Thread& t, const Msg& m, const Shown& s) {
  std::string preview;
  auto withKind = [&](std::string_view kind) {
    std::string joined;
    joined.reserve(kind.size() + 1 + s.text.size());
    joined.append(kind).append(" ").append(s.text);
    // Trimming drops the joining space when there is no text, so a photo without a caption
    // previews as the kind alone.
    return std::string(trimSpace(joined));
  };
  if (s.image && m.kind() == kKindSticker) {
    preview = kPreviewSticker;
  } else if (s.image) {
    preview = withKind(kPreviewPhoto);
  } else if (s.video) {
    preview = withKind(kPreviewVideo);
  } else {
    preview = s.text;
  }
  if (t.Group && !m.Out && !m.senderName().empty()) {
    // The separator goes in first and the name before it: "hi" from An becomes ": hi", then "An:
    // hi". Running last, this also puts the name before placeholders and kinds.
    preview.insert(0, ": ").insert(0, m.senderName());
  }
  return preview;
}

}  // namespace

// The prefix comes from the view, not the store: with prefix "p", thread "42" becomes "p42".
std::string chatKey(const ViewCtx& v, std::string_view tid) {
  std::string key(v.keyPrefix());
  key += tid;
  return key;
}

std::string dispName(const Thread& t, bool instagram) {
  if (!badName(t.Name)) return t.Name;
  return std::string(instagram ? kUnknownInstagram : kUnknownMessenger);
}

std::string_view category(const Thread& t) { return t.Group ? "group" : "personal"; }

void writeDialog(JsonWriter& w, const Thread& t, const ViewCtx& v) {
  // Keys in ascending byte order, as dumpJSON writes an object.
  w.beginObject();
  w.key("app");
  w.string(v.appName());
  w.key("avatar");
  w.string(t.Avatar);
  w.key("cat");
  w.string(category(t));
  w.key("date");
  w.integer(t.Date);
  w.key("e2ee");
  w.boolean(t.E2EE);
  w.key("id");
  w.string(chatKey(v, t.TID));
  w.key("last");
  w.string(t.Last);
  w.key("last_out");
  // Messages are kept oldest first, so back() is the newest. The empty check must come first,
  // since back() on an empty vector is undefined.
  w.boolean(!t.Msgs.empty() && t.Msgs.back().Out);
  w.key("muted");
  w.boolean(false);
  w.key("name");
  w.string(dispName(t, v.instagram));
  w.key("pending");
  w.boolean(t.Pending);
  w.key("read_out");
  w.integer(0);
  w.key("self");
  w.boolean(false);
  w.key("unread");
  w.integer(t.Unread);
  w.endObject();
}

// Going through the text keeps the list of keys in writeDialog() alone, at the cost of a parse for
// each call.
nlohmann::json dialog(const Thread& t, const ViewCtx& v) {
  std::string text;
  JsonWriter w(text);
  writeDialog(w, t, v);
  return nlohmann::json::parse(text);
}

nlohmann::json outMsg(std::string_view tid, const Msg& m, const ViewCtx& v) {
  return record(tid, m, v, shown(m));
}

nlohmann::json msgEvent(const Thread& t, const Msg& m, const ViewCtx& v) {
  Shown s = shown(m);
  // Must run before record(), which moves the text out of s; afterwards a preview would lose the
  // message's words.
  std::string preview = eventPreview(t, m, s);
  nlohmann::json ev = record(t.TID, m, v, std::move(s));
  // emplace() keeps the value of a key that already exists, so a key added here must not share a
  // name with one that record() sets.
  Object& r = ev.get_ref<Object&>();
  r.emplace("type", "message");
  r.emplace("app", v.appName());
  r.emplace("acc", v.acc);
  r.emplace("chat_name", dispName(t, v.instagram));
  r.emplace("cat", category(t));
  r.emplace("avatar", t.Avatar);
  r.emplace("preview", std::move(preview));
  return ev;
}

nlohmann::json reactEvent(const Thread& t, const Msg& m, const ViewCtx& v) {
  // Carries the whole summary after the change, not the change itself. With no reactions left
  // "reacts" is an empty array, whereas a message record leaves the key out.
  return {{"type", "msg_react"}, {"app", v.appName()},
          {"acc", v.acc},        {"chat_id", chatKey(v, t.TID)},
          {"id", m.id()},        {"reacts", reactSummary(m.reacts())}};
}

// Sends the stored name as it is, without the fallback that dispName() gives for placeholder
// names.
nlohmann::json renameEvent(const Thread& t, const ViewCtx& v) {
  return {{"type", "chat_rename"},        {"app", v.appName()}, {"acc", v.acc},
          {"chat_id", chatKey(v, t.TID)}, {"name", t.Name},     {"avatar", t.Avatar}};
}

// Takes ids rather than a chat and a message, so it needs neither to be in the store.
nlohmann::json unsentEvent(std::string_view tid, std::string_view msgId, const ViewCtx& v) {
  return {{"type", "msg_unsent"},       {"app", v.appName()}, {"acc", v.acc},
          {"chat_id", chatKey(v, tid)}, {"id", msgId},        {"mode", "unsent"}};
}

nlohmann::json statusEvent(std::string_view appName, std::string_view acc, std::string_view state) {
  // The type is built from the app name: "x" gives "x_status". statusRecordEvent() uses the same
  // type, so "state" or "status" tells the two apart.
  return {{"type", std::string(appName) + "_status"}, {"acc", acc}, {"state", state}};
}

nlohmann::json statusRecordEvent(std::string_view appName, std::string_view acc,
                                 nlohmann::json status) {
  return {{"type", std::string(appName) + "_status"}, {"acc", acc}, {"status", std::move(status)}};
}

nlohmann::json reactSummary(const Reacts& reacts) {
  struct Count {
    // A view into reacts, good only while reacts is unchanged; the JSON built at the end holds its
    // own copies.
    std::string_view emoji;
    int n;
  };
  std::vector<Count> counts;  // distinct emoji in the order first met
  for (const auto& entry : reacts) {
    std::string_view emoji = entry.second;
    // An entry with an empty text is no reaction and isn't counted.
    if (emoji.empty()) continue;
    auto it = std::find_if(counts.begin(), counts.end(),
                           [&](const Count& c) { return c.emoji == emoji; });
    if (it == counts.end()) {
      counts.push_back({emoji, 1});
    } else {
      ++it->n;
    }
  }
  // Most used first; the stable sort keeps ties in the order first met. Entries A, B, C, B give B
  // 2, A 1, C 1.
  std::stable_sort(counts.begin(), counts.end(),
                   [](const Count& a, const Count& b) { return a.n > b.n; });
  // Made an array up front so that no reactions give [] rather than null.
  nlohmann::json out = nlohmann::json::array();
  for (const Count& c : counts) out.push_back({{"e", c.emoji}, {"n", c.n}});
  return out;
}

}  // namespace mx
