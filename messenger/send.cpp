// Sending text and files.
#include "account/account.h"
#include "messenger/media_in.h"
#include "store/store.h"

namespace mx {

Result<Msg> Account::Send(const ContextPtr&, const std::string&, const std::string&) {
  return Error("not built");
}

Result<Msg> Account::SendMedia(const ContextPtr&, const std::string&, MediaIn) {
  return Error("not built");
}

Result<Msg> Account::sendMeta(const ContextPtr&, const Thread&, const std::string&, int64_t) {
  return Error("not built");
}

Result<Msg> Account::sendMediaMeta(const ContextPtr&, const Thread&, int64_t, const MediaIn&) {
  return Error("not built");
}

}  // namespace mx
