// The end-to-end encrypted side of an account. It doesn't exist yet: each entry point below is
// where it plugs in, and today does nothing.
#include "account/account.h"

namespace mx {

void Account::startE2EE(const ContextPtr&) {}

void Account::resetE2EE() {}

void Account::closeE2EE() {}

}  // namespace mx
