#include "host/account_routes.h"

#include "account/account.h"

namespace mx {

std::optional<nlohmann::json> missingAccountAnswer(const std::string& route) {
  if (route == "GET /search" || route == "GET /dialogs" || route == "GET /contacts") {
    return nlohmann::json::array();
  }
  if (route == "GET /status") {
    return nlohmann::json{{"error", nullptr},
                          {"state", "logged_out"},
                          {"me", {{"id", ""}, {"name", ""}}},
                          {"has_creds", false}};
  }
  if (route == "POST /key" || route == "POST /pause" || route == "POST /logout" ||
      route == "POST /resume") {
    return nlohmann::json{{"ok", true}, {"has_creds", false}};
  }
  return std::nullopt;
}

void addAccountRoutes(std::map<std::string, Api::Route>& routes) {
  routes["POST /key"] = [](const ApiRequest&, const std::shared_ptr<Account>&) {
    return ApiAnswer{200, {{"ok", true}}};
  };
  routes["GET /status"] = [](const ApiRequest&, const std::shared_ptr<Account>& a) {
    return ApiAnswer{200, a->Status()};
  };
  routes["POST /pause"] = [](const ApiRequest&, const std::shared_ptr<Account>& a) {
    a->Stop();
    a->setState(state::kPaused, "", "");
    return ApiAnswer{200, {{"ok", true}}};
  };
}

}  // namespace mx
