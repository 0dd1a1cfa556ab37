// Read marks, unsend and chat deletion on a chat of an account.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace mx {

class Account;

namespace messenger {

// Marks the chat read in the store first, then tells the service; it reports nothing.
void markRead(Account& a, const std::string& threadId);
// markRead on a task of the account's own, which outlives the caller (the read route) and which
// the account's end cancels and waits for.
void startMarkRead(Account& a, const std::string& threadId);
// Withdraws one of the account's own messages; the store marks it unsent once the service took
// the withdrawal.
Outcome unsend(Account& a, const ContextPtr& ctx, const std::string& threadId,
               const std::string& msgId);
// Deletes the chat at the service, then from the store; a chat the store doesn't have is no
// error.
Outcome deleteChat(Account& a, const ContextPtr& ctx, const std::string& threadId);

}  // namespace messenger
}  // namespace mx
