/*
 * Checks that a chat key carries the mode's prefix plus at least one character, then strips the
 * prefix.
 */
#include "host/chat_key.h"

namespace mx {

Result<std::string> parseKey(std::string_view key, const Mode& mode) {
  const std::string_view prefix = mode.keyPrefix();
  if (key.size() <= prefix.size() || !key.starts_with(prefix)) {
    return Error("Mã cuộc trò chuyện không hợp lệ");
  }
  return std::string(key.substr(prefix.size()));
}

}  // namespace mx
