// Chat names: looking up the people behind placeholder-named chats.
#include "account/account.h"

namespace mx {

void Account::fixNames(const ContextPtr&) {}

void Account::learnName(const std::string&) {}

}  // namespace mx
