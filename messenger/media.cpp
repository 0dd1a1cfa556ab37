// The media of a message, through the account's media cache.
#include "account/account.h"
#include "messenger/media_in.h"

namespace mx {

Result<MediaBytes> Account::media(const ContextPtr&, const std::string&, const std::string&) {
  return Error("Không có ảnh");
}

}  // namespace mx
