// Turns one Instagram message record into the message the store keeps: text, sender, time,
// reply, reactions, and per content kind the media links and kind, or a placeholder that sends
// the user to Instagram for what can't be shown here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "clients/instagram.h"
#include "store/store.h"

namespace mx {

inline constexpr std::string_view kIGViewOnceVideoText =
    "[Video xem một lần – mở Instagram để xem]";
inline constexpr std::string_view kIGViewOnceImageText = "[Ảnh xem một lần – mở Instagram để xem]";
inline constexpr std::string_view kIGSharedText = "[Bài viết được chia sẻ – mở Instagram để xem]";
inline constexpr std::string_view kIGOtherText = "[Tin nhắn Instagram – mở Instagram để xem]";
// "(N ảnh/video – mở Instagram để xem hết)" for a multi-media message of n items.
std::string igMultiMediaText(size_t n);

// (primary, preview) links of an attachment: each the CDN link unless it is blank, else the
// fallback. None gives two empty texts.
std::pair<std::string, std::string> igAttURL(const std::optional<IGAttachment>& att);

// The message to store, or nullopt when nothing is stored (no record, no id, a service notice).
// me: the own messaging id (0 when unknown); nowSec dates a record without a usable time.
// Texts are cut to kMaxTextBytes.
std::optional<Msg> igConvert(const std::optional<IGMessage>& rec, int64_t me, int64_t nowSec);

}  // namespace mx
