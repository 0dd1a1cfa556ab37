#include "account/account.h"
#include "host/action_routes.h"

namespace mx {

ApiAnswer mediaRoute(Bridge&, const ApiRequest&, const std::shared_ptr<Account>&) {
  return apiError(404, "Không có ảnh");
}

}  // namespace mx
