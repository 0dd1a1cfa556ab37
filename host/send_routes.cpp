#include "account/account.h"
#include "host/action_routes.h"

namespace mx {

ApiAnswer sendRoute(Bridge&, const ApiRequest&, const std::shared_ptr<Account>&) {
  return apiError(502, "not built");
}

ApiAnswer sendPhotoRoute(Bridge&, const ApiRequest&, const std::shared_ptr<Account>&) {
  return apiError(502, "not built");
}

}  // namespace mx
