/*
 * Builds the message for a file that has already been uploaded. secureMediaMessage fills one
 * transport with the upload's keys, hashes and path, adds the thumbnail for photos and videos,
 * then moves it into a document, video or image body. The time is passed in and nothing is sent
 * from here, so equal input gives equal output.
 */
#include "messenger/secure_out.h"

#include <algorithm>
#include <limits>

#include "messenger/media_in.h"

namespace mx {
namespace {

constexpr int64_t kThumbSide = 400;

// Clamped before the cast, which would otherwise wrap: -1 becomes 0, and anything above 4294967295
// becomes that maximum.
uint32_t clampU32(int64_t v) {
  return static_cast<uint32_t>(std::clamp<int64_t>(v, 0, std::numeric_limits<uint32_t>::max()));
}

// small * 400 / large for 0 < small < large, without overflow for any 64-bit size.
uint32_t scaled(int64_t small, int64_t large) {
  // small never exceeds large, so the quotient is at most 400 and fits the cast. For 1920 x 1080
  // it is 1080 * 400 / 1920 = 225.
  const auto v = static_cast<unsigned __int128>(small) * kThumbSide / static_cast<uint64_t>(large);
  // The division rounds down, so a 1000 x 1 picture would otherwise get a side of 0.
  return std::max<uint32_t>(1, static_cast<uint32_t>(v));
}

}  // namespace

ThumbSize thumbnailSize(int64_t width, int64_t height) {
  if (width < 1 || height < 1) return {kThumbSide, kThumbSide};
  if (height < width) return {kThumbSide, scaled(height, width)};
  // A square takes this path too, with both arguments equal, and comes out as 400 x 400.
  return {scaled(width, height), kThumbSide};
}

std::string_view secureMediaType(const MediaIn& media) {
  // IsFile is tested before IsVideo, as in secureMediaMessage. The two must keep the same order,
  // or a file with both flags set would get a key type that doesn't fit its message body.
  if (media.IsFile) return kWADocumentKeys;
  return media.IsVideo ? kWAVideoKeys : kWAImageKeys;
}

WAIntegral integralOf(const WAUpload& up, int64_t nowSec) {
  return {up.fileSha256, up.mediaKey, up.fileEncSha256, up.directPath, nowSec};
}

WAConsumerMessage secureMediaMessage(const MediaIn& media, const std::string& mime,
                                     const std::string& fileName, const WAUpload& up,
                                     const std::optional<WAUpload>& preview, int64_t nowSec) {
  WAMediaTransport transport;
  transport.integral = integralOf(up, nowSec);
  WAAncillary& anc = transport.ancillary;
  if (!media.IsVideo) anc.fileLength = media.Data.size();
  anc.mime = mime;
  anc.objectId = up.objectId;
  if (!media.IsFile) {
    const ThumbSize size = thumbnailSize(media.Width, media.Height);
    WAThumbnail thumb{size.width, size.height, std::nullopt};
    // Without an uploaded preview the thumbnail still carries its size, just no file, so a failed
    // preview upload need not stop the send.
    if (media.IsVideo && preview) {
      thumb.file = WAThumbnailFile{preview->fileSha256,
                                   preview->fileEncSha256,
                                   preview->directPath,
                                   preview->mediaKey,
                                   nowSec,
                                   preview->objectId};
    }
    anc.thumbnail = thumb;
  }

  std::optional<std::string> caption;
  // Left unset rather than set to an empty string when there is no caption.
  if (!media.Caption.empty()) caption = media.Caption;
  WAContent content;
  if (media.IsFile) {
    content = WADocumentMessage{WADocument{std::move(transport)}, fileName};
  } else if (media.IsVideo) {
    WAVideo video;
    // anc refers into transport, so it must not be used once a branch has moved transport away.
    video.transport = std::move(transport);
    // A duration of zero or less counts as unknown and leaves the field at its default.
    if (media.Dur > 0) video.seconds = clampU32(media.Dur);
    video.caption = media.Caption;
    video.height = clampU32(media.Height);
    video.width = clampU32(media.Width);
    video.sidecar = up.sidecar;
    content = WAVideoMessage{std::move(video), caption};
  } else {
    content = WAImageMessage{
        WAImage{std::move(transport), clampU32(media.Height), clampU32(media.Width)}, caption};
  }
  return WAConsumerMessage{std::move(content)};
}

}  // namespace mx
