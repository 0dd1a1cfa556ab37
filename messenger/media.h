// The media of one message of an account.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace mx {

class Account;
struct MediaBytes;

namespace messenger {

// The media of one message, from the account's media cache or downloaded into it.
Result<MediaBytes> media(Account& a, const ContextPtr& ctx, const std::string& threadId,
                         const std::string& msgId);

}  // namespace messenger
}  // namespace mx
