#include "host/account_routes.h"

#include "account/account.h"
#include "host/bridge.h"

namespace mx {

ApiAnswer allRoute(Bridge& b, const ApiRequest&, const std::shared_ptr<Account>&) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& a : b.list()) {
    auto st = a->Status();
    out[a->ID] = {{"state", st["state"]}, {"name", st["me"]["name"]}, {"error", st["error"]}};
  }
  return {200, out};
}

ApiAnswer mineRoute(Bridge& b, const ApiRequest& req, const std::shared_ptr<Account>&) {
  nlohmann::json out = nlohmann::json::object();
  std::string uid = req.queryParam("uid");
  if (!validAccountId(uid)) return {200, out};
  std::string sub = uid + "_s";
  for (const auto& a : b.list()) {
    if (a->ID == uid || a->ID.compare(0, sub.size(), sub) == 0) out[a->ID] = a->Status();
  }
  return {200, out};
}

ApiAnswer keyRoute(Bridge&, const ApiRequest&, const std::shared_ptr<Account>&) {
  return {200, {{"ok", true}}};
}

ApiAnswer statusRoute(Bridge&, const ApiRequest&, const std::shared_ptr<Account>& a) {
  return {200, a->Status()};
}

ApiAnswer pauseRoute(Bridge&, const ApiRequest&, const std::shared_ptr<Account>& a) {
  a->Stop();
  a->setState(state::kPaused, "", "");
  return {200, {{"ok", true}}};
}

}  // namespace mx
