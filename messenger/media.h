// The media of one message of an account.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace mx {

class Account;
struct MediaBytes;

namespace messenger {

// The media of one message, from the account's media cache or downloaded. A download's entry is
// written on a task of the account's own, so the answer doesn't wait for the disk: it appears
// shortly after, and a request for the same message meanwhile downloads it again. b64Lead is the
// text a download's Base64 follows in MediaBytes::b64, so that a caller putting its own text
// before the Base64 of a large file needn't move it all to make room.
Result<MediaBytes> media(Account& a, const ContextPtr& ctx, const std::string& threadId,
                         const std::string& msgId, std::string_view b64Lead = {});

}  // namespace messenger
}  // namespace mx
