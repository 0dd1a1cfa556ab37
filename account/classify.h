// Turns a platform client's error into the account state, the user-facing message and the page
// the user should open.
#pragma once

#include <string>
#include <string_view>

#include "account/mode.h"
#include "base/error.h"

namespace mx {

struct ErrClass {
  std::string_view state;  // one of the state:: constants of account/account.h
  std::string msg;
  std::string openURL;  // empty unless the service named a page for the user
};

// The client's kinds are recognised through any wrapping; the first matching rule decides:
// an invalid token or a zero user id (expired), then checkpoint, suspension and consent
// (checkpoint, with the redirect they carry), then service error code 1357053 (expired), and
// anything else is a connection error that is retried.
ErrClass classifyErr(const Error& err, const Mode& mode);

// Whether the chain of err holds an unexpected HTTP status `status` (kHttpStatus).
bool isHttpStatus(const Error& err, int64_t status);

// "expired" with the message for a session the service no longer accepts.
ErrClass sessionNoLongerValid(const Mode& mode);

}  // namespace mx
