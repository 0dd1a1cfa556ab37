// The pixel size of an image from its header, without decoding it.
#pragma once

#include <optional>
#include <string_view>

namespace mx {

struct ImageSize {
  int width = 0;
  int height = 0;
};

// The size a JPEG, PNG or GIF header gives; nothing for any other data or a broken header.
std::optional<ImageSize> imageSize(std::string_view data);

}  // namespace mx
