// What an account does beside its live connection: catching up after a (re)connection, filling
// older history, repairing chat names, and the end-to-end encrypted side. None of these exists
// yet: each entry point below is where it plugs in, and today does nothing.
#include "account/account.h"

namespace mx {

void Account::catchUp(const ContextPtr&) {}

void Account::historySync(const ContextPtr&) {}

void Account::fixNames(const ContextPtr&) {}

void Account::learnNames(const std::vector<std::string>&) {}

void Account::startE2EE(const ContextPtr&) {}

void Account::resetE2EE() {}

void Account::closeE2EE() {}

}  // namespace mx
