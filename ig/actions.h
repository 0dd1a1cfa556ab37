// The Instagram side of sending, read marks, unsend and chat deletion: what goes to the
// Instagram client and the messages a send gives back. The callers (messenger/) find the chat
// and keep the store; these talk to the service.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace mx {

class Account;
class Msg;
struct Thread;

namespace ig {

// A photo or video to send: the name and type it is uploaded under, its bytes and caption.
struct MediaOut {
  std::string name;
  std::string mime;
  std::string_view data;
  bool video = false;
  std::string caption;
};

inline constexpr std::string_view kNotConnected = "Instagram chưa kết nối";

// word + " thất bại: " + why; a rate limit reads as a request to wait.
Error sendErr(std::string_view word, const Error& err);

// Sends text to the chat t (a copy without messages) under the offline threading id otid; the
// message as sent, not stored. A failed first attempt is tried once more, with the same otid,
// unless ctx ended.
Result<Msg> send(Account& a, const ContextPtr& ctx, const Thread& t, const std::string& text,
                 int64_t otid);
// Uploads a photo or video and sends it; a caption follows as a text of its own, stored here.
Result<Msg> sendMedia(Account& a, const ContextPtr& ctx, const Thread& t, int64_t otid,
                      const MediaOut& media);
// Tells the service the chat was read up to its newest incoming message (store already marked).
void markRead(Account& a, const std::string& threadId);
Outcome unsend(Account& a, const ContextPtr& ctx, const std::string& threadId,
               const std::string& msgId);
Outcome deleteChat(Account& a, const ContextPtr& ctx, const std::string& threadId);

}  // namespace ig
}  // namespace mx
