// The background fill of recent chats with older messages.
#include "account/account.h"

namespace mx {

void Account::historySync(const ContextPtr&) {}

}  // namespace mx
