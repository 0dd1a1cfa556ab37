// Sending text and files to a chat of an account.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace mx {

class Account;
struct MediaIn;
class Msg;

namespace messenger {

// Sends text, or a file, to the chat and returns the message as stored (as sent, when the chat
// vanished meanwhile). A failure's text is the message for the user.
Result<Msg> send(Account& a, const ContextPtr& ctx, const std::string& threadId,
                 const std::string& text);
Result<Msg> sendMedia(Account& a, const ContextPtr& ctx, const std::string& threadId,
                      MediaIn media);

}  // namespace messenger
}  // namespace mx
