// The Instagram media fetch: which link of a message is fetched, and its download from the media
// CDN with browser-like headers. The media route's cache is the caller's.
#pragma once

#include <string>
#include <string_view>

#include "account/mode.h"
#include "base/context.h"
#include "base/error.h"

namespace mx {

class Account;

namespace ig {

// The largest body read; a larger one is refused, not cut.
inline constexpr size_t kMaxMediaBytes = size_t{80} << 20;

// The link of the newest message with this id in the chat: its video for a video, else its
// photo. "Không có ảnh" when there is none, or it is not an https link on a media CDN host.
Result<std::string> mediaLink(Account& a, const std::string& threadId, const std::string& msgId,
                              const IGMediaSettings& settings);

// Room a download's Base64 keeps beyond its text, for a short text the caller puts after it (the
// end of the media route's JSON), so that text needn't take a buffer of its own.
inline constexpr size_t kBase64Room = 64;

struct Download {
  std::string bytes;
  // The lead, then the Base64 of bytes; with kBase64Room to spare when the length was known.
  std::string b64;
};

// GETs the link (60 s at most, within ctx), without cookies and without following a redirect,
// and encodes the body as it arrives after b64Lead, so the encoding is done as soon as the
// transfer is.
// Failures read "Không tải được ảnh: …", or for a status other than 200 "Không tải được ảnh
// (mã N), link có thể đã hết hạn".
Result<Download> download(const ContextPtr& ctx, const std::string& url,
                          const IGMediaSettings& settings, std::string_view b64Lead = {});

}  // namespace ig
}  // namespace mx
