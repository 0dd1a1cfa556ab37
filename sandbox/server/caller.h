// The caller of a protocol route as its request presents itself, and what every protocol route
// does first: play a scripted fault, check the login, read the JSON body.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/http_server.h"
#include "sandbox/server/fault.h"
#include "sandbox/server/model.h"
#include "sandbox/server/routes.h"
#include "sandbox/server/world.h"

namespace mx::sandbox {

struct Caller {
  std::map<std::string, std::string> cookies;
  std::optional<Platform> platform;  // nullopt: a name no person's cookies are for
  std::string clientId;
  int64_t claimedUser = 0;
};

Caller callerOf(const http::Request& req);
json errorBody(const std::string& kind, const std::string& message, int64_t code = 0,
               const std::string& url = {});
// Plays a scripted fault for op. True when the answer is complete.
// Runs on a request task: a slow fault sleeps there.
bool playFault(World& w, FaultOp op, int64_t user, http::Exchange& ex);
// The body as a JSON object ({} when empty); throws std::invalid_argument otherwise.
json parseBody(const http::Request& req);

// Runs fn(user) for an authenticated caller; answers faults, auth failures and bad input.
template <class F>
void authed(World& w, FaultOp op, http::Exchange& ex, F fn) {
  Caller c = callerOf(ex.request());
  if (playFault(w, op, c.claimedUser, ex)) return;
  auto auth = w.authenticate(c.cookies, c.platform);
  if (!auth.error.is_null()) {
    answer(ex, 200, {{"error", auth.error}});
    return;
  }
  try {
    fn(auth.user, c);
  } catch (const std::exception& e) {
    answer(ex, 400, errorBody("bad_request", e.what()));
  }
}

}  // namespace mx::sandbox
