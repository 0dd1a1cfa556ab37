// The chat, message and event records.
#include "store/views.h"

#include <algorithm>

#include "base/fold.h"

namespace mx {
namespace {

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
  if (m.Unsent) {
    s.text = kUnsentText;
    return s;
  }
  const bool media = m.Media != nullptr;
  if (!m.Text.empty()) {
    s.text = m.Text.str();
  } else if (m.Kind == kKindFile) {
    s.text = kPreviewFile;
  } else if (m.Kind == kKindSticker && m.Photo.empty() && !media) {
    s.text = kPreviewSticker;
  } else if (m.Kind == kKindAudio && m.Audio.empty() && !media) {
    s.text = kPreviewAudio;
  } else if (m.Kind == kKindVideo && m.Video.empty() && !media) {
    s.text = kPreviewVideo;
  }
  s.image = (!m.Photo.empty() || media) &&
            (m.Kind == kKindPhoto || m.Kind == kKindSticker || m.Kind == kKindLink);
  s.video = m.Kind == kKindVideo && (!m.Video.empty() || media);
  s.audio = m.Kind == kKindAudio && (!m.Audio.empty() || media);
  return s;
}

// Adds the media keys. The host fetches bytes through the media route whenever "has_media"
// is set; in Instagram mode that is the way for every image and video.
void addMedia(nlohmann::json& r, const Msg& m, const Shown& s, bool instagram) {
  bool hasMedia = false;
  std::string photoURL;
  if (s.image) {
    if (!m.Photo.empty()) {
      photoURL = m.Photo.str();
    } else {
      hasMedia = true;
    }
  }
  if (s.video) {
    r["video"] = true;
    if (!m.Video.empty()) {
      r["video_url"] = m.Video.str();
    } else {
      hasMedia = true;
    }
    if (!m.Photo.empty()) r["thumb_url"] = m.Photo.str();
  }
  if (s.audio) {
    r["audio"] = true;
    if (!m.Audio.empty()) {
      r["audio_url"] = m.Audio.str();
    } else {
      hasMedia = true;
    }
  }
  if (instagram) {
    if (s.image && !m.Photo.empty()) {
      photoURL.clear();
      hasMedia = true;
    }
    if (s.video && !m.Video.empty()) {
      r.erase("video_url");
      r.erase("thumb_url");
      hasMedia = true;
    }
  }
  r["photo_url"] = std::move(photoURL);
  if (hasMedia) r["has_media"] = true;
}

}  // namespace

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

nlohmann::json dialog(const Thread& t, const ViewCtx& v) {
  return {
      {"id", chatKey(v, t.TID)},
      {"app", v.appName()},
      {"name", dispName(t, v.instagram)},
      {"avatar", t.Avatar},
      {"cat", category(t)},
      {"self", false},
      {"muted", false},
      {"unread", t.Unread},
      {"read_out", 0},
      {"last", t.Last},
      {"date", t.Date},
      {"last_out", !t.Msgs.empty() && t.Msgs.back().Out},
      {"e2ee", t.E2EE},
      {"pending", t.Pending},
  };
}

nlohmann::json outMsg(std::string_view tid, const Msg& m, const ViewCtx& v) {
  Shown s = shown(m);
  std::string sender;
  if (!m.Out) {
    sender = m.SenderName.str();
  } else if (!isBlank(v.ownName)) {
    sender = v.ownName;
  } else {
    sender = kSelfSender;
  }
  nlohmann::json r = {
      {"id", m.ID.view()},
      {"out", m.Out},
      {"sender", std::move(sender)},
      {"sender_id", m.Sender.view()},
      {"text", std::move(s.text)},
      {"photo", s.image},
      {"service", m.Kind == kKindSystem},
      {"date", m.Date},
      {"chat_id", chatKey(v, tid)},
  };
  if (!m.Reacts.empty()) r["reacts"] = reactSummary(m.Reacts);
  if (s.image && m.Kind == kKindSticker) r["sticker"] = true;
  addMedia(r, m, s, v.instagram);
  if (!m.Gone.empty()) r["gone"] = m.Gone.view();
  return r;
}

nlohmann::json msgEvent(const Thread& t, const Msg& m, const ViewCtx& v) {
  nlohmann::json ev = outMsg(t.TID, m, v);
  const std::string& text = ev["text"].get_ref<const std::string&>();
  std::string preview;
  if (ev.contains("sticker")) {
    preview = kPreviewSticker;
  } else if (ev["photo"].get<bool>()) {
    preview = trimSpace(std::string(kPreviewPhoto) + " " + text);
  } else if (ev.contains("video")) {
    preview = trimSpace(std::string(kPreviewVideo) + " " + text);
  } else {
    preview = text;
  }
  if (t.Group && !m.Out && !m.SenderName.empty()) {
    preview = m.SenderName.str() + ": " + preview;
  }
  ev["type"] = "message";
  ev["app"] = v.appName();
  ev["acc"] = v.acc;
  ev["chat_name"] = dispName(t, v.instagram);
  ev["cat"] = category(t);
  ev["avatar"] = t.Avatar;
  ev["preview"] = std::move(preview);
  return ev;
}

nlohmann::json reactSummary(const std::map<std::string, std::string>& reacts) {
  struct Count {
    std::string_view emoji;
    int n;
  };
  std::vector<Count> counts;  // distinct emoji in the order first met
  for (const auto& entry : reacts) {
    std::string_view emoji = entry.second;
    if (emoji.empty()) continue;
    auto it = std::find_if(counts.begin(), counts.end(),
                           [&](const Count& c) { return c.emoji == emoji; });
    if (it == counts.end()) {
      counts.push_back({emoji, 1});
    } else {
      ++it->n;
    }
  }
  std::stable_sort(counts.begin(), counts.end(),
                   [](const Count& a, const Count& b) { return a.n > b.n; });
  nlohmann::json out = nlohmann::json::array();
  for (const Count& c : counts) out.push_back({{"e", c.emoji}, {"n", c.n}});
  return out;
}

}  // namespace mx
