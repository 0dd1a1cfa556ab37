// The pure pieces of a secure send: the thumbnail size, the file's description and the message
// a file goes out in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "clients/e2ee.h"

namespace mx {

struct MediaIn;

// A picture's size fitted into 400 x 400, each side at least 1; 400 x 400 when either given
// side is below 1.
struct ThumbSize {
  uint32_t width = 0;
  uint32_t height = 0;
};
ThumbSize thumbnailSize(int64_t width, int64_t height);

// The media type key a file goes out under.
std::string_view secureMediaType(const MediaIn& media);

// The message a file uploaded as `up` goes out in. preview: a video's preview image as
// uploaded, when that upload succeeded. nowSec: the media key's time.
WAConsumerMessage secureMediaMessage(const MediaIn& media, const std::string& mime,
                                     const std::string& fileName, const WAUpload& up,
                                     const std::optional<WAUpload>& preview, int64_t nowSec);

// The integral part secureMediaMessage puts in the message for `up`.
WAIntegral integralOf(const WAUpload& up, int64_t nowSec);

}  // namespace mx
