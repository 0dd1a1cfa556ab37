// Turns one Messenger message row, with the attachment rows joined to it, into a store Msg.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "clients/messenger.h"
#include "store/store.h"

namespace mx {

// A converted message and the decimal thread key it belongs to (before resolve).
struct ConvertedMsg {
  std::string threadKey;
  Msg msg;
};

// Converts m for an account whose own user id is ownUserId. contacts supplies the sender's
// display name; the caller holds the store lock that guards it. nullopt when the row yields
// nothing to store: no message id, a thread key that is not positive, or no text, kind or
// unsent flag (an empty service notice, an attachment-less message of unknown content).
//
// Only the first attachment of each list counts. The text is cut to kMaxTextBytes. A sender id
// of 0 (or a negative one) is taken as unknown: the message is nobody's, so never the account's
// own, and carries no Sender.
std::optional<ConvertedMsg> convertMeta(const SyncMessage& m, int64_t ownUserId,
                                        const ContactMap& contacts);

}  // namespace mx
