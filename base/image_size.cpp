#include "base/image_size.h"

namespace mx {

std::optional<ImageSize> imageSize(std::string_view) { return std::nullopt; }

}  // namespace mx
