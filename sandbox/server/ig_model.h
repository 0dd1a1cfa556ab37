// What the sandbox's Instagram side is made of: users with their sessions, threads with their
// messages, uploads, recorded calls and scripted faults. Plain records; IGWorld (ig_world.h)
// owns them under its lock.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

namespace mx::sandbox {

// The live stream channel of the Instagram side (see World::openChannel).
inline constexpr int32_t kIGChannel = -1;

// What the session of a user's cookies answers.
enum class IGSessionState { kOk, kExpired, kCheckpoint, kChallenge, kSuspended, kConsent };

struct IGUser {
  int64_t userId = 0;       // the web side's id, written as decimal text on the wire
  int64_t messagingId = 0;  // the messaging side's id
  std::string userName;
  std::string fullName;
  std::string picture;
  std::string hdPicture;
  // Login: the cookies that prove the user; no sessions for people who never log in.
  std::set<std::string> sessions;  // sessionid values still accepted
  std::string sessionId;           // the current one
  std::string csrfToken;
  IGSessionState state = IGSessionState::kOk;
  std::string stateUrl;          // the page a checkpoint, suspension or consent answer points to
  bool hideMessagingId = false;  // the inbox page names no messaging id; the stream refuses
};

struct IGItem {
  std::string id;
  int64_t sender = 0;  // user id
  int64_t timestampMs = 0;
  std::string text;
  std::string replyTo;
  std::string otid;  // the sender's offline threading id, for sends repeated by the client
  bool unsent = false;
  nlohmann::json content;                    // the content record as served ({"kind":...})
  std::map<int64_t, std::string> reactions;  // user id -> emoji
};

struct IGThread {
  std::string id;  // the text id live updates use
  int64_t key = 0;
  std::string longId;
  bool group = false;
  std::string title;
  std::string picture;
  std::string folder = "INBOX";
  std::vector<int64_t> participants;  // user ids
  std::map<int64_t, int64_t> readMs;  // user id -> read watermark
  std::set<int64_t> markedUnread;     // users who marked the thread unread
  std::set<int64_t> deletedFor;       // users who deleted it (until a new message)
  std::vector<IGItem> items;          // oldest first
  int64_t lastActivityMs = 0;
};

// A scripted fault of one operation: "inbox", "live", "upload", "graphql" (any query or
// mutation) or a query or mutation's name.
struct IGFault {
  std::string op;
  std::string kind;
  int64_t code = 0;
  std::string url;
  std::string message;
  int64_t delayMs = 0;
  int64_t user = 0;  // 0: any caller
  int count = 1;
  std::string body;  // the answer of a "raw" fault
};

}  // namespace mx::sandbox
