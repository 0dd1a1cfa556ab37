// Routes that manage an account: key check, status, pause (login, resume and logout plug in
// beside them).
#pragma once

#include <map>
#include <optional>
#include <string>

#include "host/api.h"

namespace mx {

void addAccountRoutes(std::map<std::string, Api::Route>& routes);

// The fixed answer some routes give for an account that doesn't exist; none for the rest.
std::optional<nlohmann::json> missingAccountAnswer(const std::string& route);

}  // namespace mx
