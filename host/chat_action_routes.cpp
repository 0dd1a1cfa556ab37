#include "account/account.h"
#include "host/action_routes.h"

namespace mx {

ApiAnswer readRoute(Bridge&, const ApiRequest&, const std::shared_ptr<Account>&) {
  return apiError(400, "not built");
}

ApiAnswer unsendRoute(Bridge&, const ApiRequest&, const std::shared_ptr<Account>&) {
  return apiError(400, "not built");
}

ApiAnswer deleteChatRoute(Bridge&, const ApiRequest&, const std::shared_ptr<Account>&) {
  return apiError(400, "not built");
}

}  // namespace mx
