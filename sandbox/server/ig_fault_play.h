// Playing the Instagram side's scripted faults (sandbox/PROTOCOL.md, Instagram faults).
#pragma once

#include <cstdint>
#include <string>

#include "base/http_server.h"

namespace mx::sandbox {

class IGWorld;

// The kinds a fault may have.
bool igFaultKindKnown(const std::string& kind);

struct IGFaultPlay {
  bool answered = false;  // the fault's answer is out: the route does nothing more
  std::string addError;   // a data_errors fault: the route's answer gets this error beside
};

// Plays the first fault of op for the caller; runs on a request task (a slow fault sleeps).
IGFaultPlay playIGFault(IGWorld& ig, const std::string& op, int64_t user, http::Exchange& ex);

}  // namespace mx::sandbox
