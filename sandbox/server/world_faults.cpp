// Scripted faults: their names in the control API, and taking them one use at a time.
#include <utility>

#include "sandbox/server/fault.h"
#include "sandbox/server/world.h"

namespace mx::sandbox {
namespace {

// Translates the control API's words for operations and failures into enum values, and keeps the
// list of scripted faults that requests use up. Faults are appended under mu_, and takeFault hands
// back a copy of the first entry that fits, so among matching faults the one added earlier is
// spent first. Each hit lowers the stored count, and the entry leaves the list once its uses run
// out.
constexpr std::pair<std::string_view, FaultOp> kOpNames[] = {
    {"inbox", FaultOp::kInbox},          {"live", FaultOp::kLive},
    {"tasks", FaultOp::kTasks},          {"threads", FaultOp::kThreads},
    {"upload", FaultOp::kUpload},        {"register", FaultOp::kRegister},
    {"e2ee_send", FaultOp::kSecureSend}, {"e2ee_upload", FaultOp::kSecureUpload},
    {"e2ee_live", FaultOp::kSecureLive},
};

constexpr std::pair<std::string_view, FaultKind> kKindNames[] = {
    {"token_invalid", FaultKind::kTokenInvalid},
    {"not_logged_in", FaultKind::kNotLoggedIn},
    {"checkpoint", FaultKind::kCheckpoint},
    {"suspended", FaultKind::kSuspended},
    {"consent", FaultKind::kConsent},
    {"service_code", FaultKind::kServiceCode},
    {"rate_limited", FaultKind::kRateLimited},
    {"error", FaultKind::kError},
    {"http_status", FaultKind::kHttpStatus},
    {"slow", FaultKind::kSlow},
    {"refuse", FaultKind::kRefuse},
    {"malformed", FaultKind::kMalformed},
};

}  // namespace

std::optional<FaultOp> parseFaultOp(std::string_view name) {
  for (const auto& [n, op] : kOpNames) {
    if (n == name) return op;
  }
  return std::nullopt;
}

std::optional<FaultKind> parseFaultKind(std::string_view name) {
  for (const auto& [n, kind] : kKindNames) {
    if (n == name) return kind;
  }
  return std::nullopt;
}

const char* faultKindName(FaultKind kind) {
  for (const auto& [n, k] : kKindNames) {
    if (k == kind) return n.data();  // the names are literals, so NUL-terminated
  }
  // A kind with no row in kKindNames gets the same word as kError, so a new enum value needs a row
  // there to be named and parsed.
  return "error";
}

void World::addFault(Fault f) {
  MutexLock l(mu_);
  faults_.push_back(std::move(f));
}

void World::clearFaults() {
  MutexLock l(mu_);
  faults_.clear();
}

// A fault whose user is 0 fits any user; otherwise both the operation and the user must match.
std::optional<Fault> World::takeFault(FaultOp op, int64_t user) {
  MutexLock l(mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->op != op || (it->user != 0 && it->user != user)) continue;
    Fault f = *it;
    // The copy above comes first because erase destroys the entry. A count of 2 serves two calls:
    // the first leaves 1, the second reaches 0 and erases.
    if (--it->count <= 0) faults_.erase(it);
    return f;
  }
  return std::nullopt;
}

}  // namespace mx::sandbox
