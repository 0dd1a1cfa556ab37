// Catch-up after a (re)connection, and one page of older messages for a chat.
#include "account/account.h"

namespace mx {

void Account::catchUp(const ContextPtr&) {}

bool Account::fetchOlder(const ContextPtr&, const std::string&) { return false; }

}  // namespace mx
