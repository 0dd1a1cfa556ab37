// What the sandbox's world is made of: people, threads with their messages, and open live
// streams. Plain records; the World (world.h) owns them under its lock.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace mx::sandbox {

// The web variant a person's cookies work on.
enum class Platform { kMessenger, kFacebook };

inline const char* platformName(Platform p) {
  return p == Platform::kFacebook ? "facebook" : "messenger";
}
inline std::optional<Platform> parsePlatform(std::string_view name) {
  if (name == "messenger") return Platform::kMessenger;
  if (name == "facebook") return Platform::kFacebook;
  return std::nullopt;
}

struct Person {
  int64_t id = 0;
  std::string name;
  std::string avatar;
  // Cookies that log this person in; empty for people who only exist as contacts.
  std::map<std::string, std::string> cookies;
  std::vector<std::string> oldXs;  // rotated-out xs values still accepted
  Platform platform = Platform::kMessenger;
  std::set<int64_t> contacts;
};

struct Attachment {
  enum class Kind { kBlob, kSticker, kXma, kPlain };
  Kind kind = Kind::kBlob;
  int64_t blobType = 0;
  std::string previewUrl, playableUrl, fileName, imageUrl, titleText, actionUrl;
};

struct Message {
  std::string id;
  int64_t sender = 0;
  std::string text;
  int64_t timestampMs = 0;
  std::string replyTo;
  bool unsent = false;
  bool admin = false;
  std::vector<Attachment> attachments;
  std::map<int64_t, std::string> reactions;  // user id -> reaction
};

struct Thread {
  int64_t key = 0;
  int64_t type = 1;
  std::string name;
  std::string picture;
  std::string folder = "inbox";  // passed through to clients as the service names it
  std::vector<int64_t> participants;
  std::map<int64_t, int64_t> readMs;  // participant -> own read watermark
  std::set<int64_t> hiddenFor;        // users who deleted the thread
  std::vector<Message> messages;      // oldest first
  int64_t lastActivityMs = 0;
  std::string snippet;
};

// One open live stream.
struct LiveConn {
  uint64_t id = 0;
  int64_t user = 0;
  int32_t device =
      0;  // a secure device's stream; 0 for the Messenger stream; negative: another side's
  std::string clientId;
  std::deque<std::string> frames;  // complete lines, newline included
  enum class End { kNone, kDrop, kClose } end = End::kNone;
};

// The service's numbers the sandbox needs.
inline constexpr int64_t kBlobTypeFile = 1;
inline constexpr int64_t kBlobTypeImage = 2;
inline bool isOneToOneType(int64_t type) {
  return type == 1 || type == 7 || type == 10 || type == 13 || type == 15 || type == 201;
}

}  // namespace mx::sandbox
