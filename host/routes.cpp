// The route table: every path of the API with its handler, the account it acts on, the answer
// for an absent account, its time limit and whether it is answered on the I/O thread.
#include <chrono>
#include <vector>

#include "host/account_routes.h"
#include "host/action_routes.h"
#include "host/api.h"
#include "host/chat_routes.h"

namespace mx {

const std::vector<Route>& routeTable() {
  using std::chrono::seconds;
  // clang-format off
  static const std::vector<Route> table = {
      // method path         handler      acts on              missing account         limit    quick
      {"",     "/all",       allRoute,    Acts::kNone,         WhenMissing::kNotFound, {},         true},
      {"",     "/mine",      mineRoute,   Acts::kNone,         WhenMissing::kNotFound, {},         true},
      {"POST", "/key",       keyRoute,    Acts::kAccount,      WhenMissing::kOkNoCreds, {},        true},
      {"GET",  "/status",    statusRoute, Acts::kAccount,      WhenMissing::kLoggedOut, {},        true},
      {"POST", "/login",     loginRoute,  Acts::kAccountOrNew, WhenMissing::kNotFound, seconds(90), false},
      {"POST", "/pause",     pauseRoute,  Acts::kAccount,      WhenMissing::kOkNoCreds, {},        false},
      {"POST", "/resume",    resumeRoute, Acts::kAccount,      WhenMissing::kOkNoCreds, {},        false},
      {"POST", "/logout",    logoutRoute, Acts::kAccount,      WhenMissing::kOkNoCreds, {},        false},
      {"GET",  "/dialogs",   dialogsRoute, Acts::kAccount,     WhenMissing::kEmptyList, {},        false},
      {"GET",  "/contacts",  contactsRoute, Acts::kAccount,    WhenMissing::kEmptyList, {},        false},
      {"GET",  "/search",    searchRoute, Acts::kAccount,      WhenMissing::kEmptyList, {},        false},
      {"GET",  "/messages",  messagesRoute, Acts::kAccount,    WhenMissing::kNotFound, {},         false},
      {"POST", "/open",      openRoute,   Acts::kAccount,      WhenMissing::kNotFound, {},         false},
      {"POST", "/send",      sendRoute,   Acts::kAccount,      WhenMissing::kNotFound, seconds(60), false},
      {"POST", "/send_photo", sendPhotoRoute, Acts::kAccount,  WhenMissing::kNotFound, seconds(170), false},
      {"POST", "/read",      readRoute,   Acts::kAccount,      WhenMissing::kNotFound, {},         false},
      {"POST", "/unsend",    unsendRoute, Acts::kAccount,      WhenMissing::kNotFound, seconds(45), false},
      {"POST", "/delete_chat", deleteChatRoute, Acts::kAccount, WhenMissing::kNotFound, seconds(45), false},
      {"GET",  "/media",     mediaRoute,  Acts::kAccount,      WhenMissing::kNotFound, seconds(30), false},
  };
  // clang-format on
  return table;
}

}  // namespace mx
