// Read marks, unsend and chat deletion.
#include "account/account.h"

namespace mx {

void Account::MarkRead(const std::string&) {}

Outcome Account::Unsend(const ContextPtr&, const std::string&, const std::string&) {
  return Error("not built");
}

Outcome Account::DeleteChat(const ContextPtr&, const std::string&) { return Error("not built"); }

void Account::revokeWA(const std::string&, const std::string&) {}

}  // namespace mx
