// Chat keys: the mode's prefix ("fb:" or "ig:") followed by the thread id.
#pragma once

#include <string>
#include <string_view>

#include "account/mode.h"
#include "base/error.h"

namespace mx {

// The thread id of a chat key of the current mode, taken as it stands. A key of the other mode,
// without a prefix or with nothing after it is refused with the user-facing error.
Result<std::string> parseKey(std::string_view key, const Mode& mode);

}  // namespace mx
