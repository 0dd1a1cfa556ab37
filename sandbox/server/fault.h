// Scripted faults: the next calls of an operation fail in a chosen way (sandbox/PROTOCOL.md).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mx::sandbox {

// The Messenger protocol operations a fault can hit.
enum class FaultOp {
  kInbox,
  kLive,
  kTasks,
  kThreads,
  kUpload,
  kRegister,
  kSecureSend,
  kSecureUpload,
  kSecureLive,
};

enum class FaultKind {
  // Answered as a service error of the same name.
  kTokenInvalid,
  kNotLoggedIn,
  kCheckpoint,
  kSuspended,
  kConsent,
  kServiceCode,
  kRateLimited,
  kError,
  // Transport-level faults.
  kHttpStatus,  // an HTML page with status `code`
  kSlow,        // waits delayMs, then answers normally
  kRefuse,      // headers, then the connection breaks
  kMalformed,   // a truncated JSON body
};

std::optional<FaultOp> parseFaultOp(std::string_view name);
std::optional<FaultKind> parseFaultKind(std::string_view name);
// The protocol's name of the kind, which is also the error kind it is answered with.
const char* faultKindName(FaultKind kind);

struct Fault {
  FaultOp op = FaultOp::kInbox;
  FaultKind kind = FaultKind::kError;
  int64_t code = 0;
  std::string url;
  std::string message;
  int64_t delayMs = 0;
  int64_t user = 0;  // 0: any caller
  int count = 1;
};

}  // namespace mx::sandbox
