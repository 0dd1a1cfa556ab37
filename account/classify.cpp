/*
 * Picks the account state and the Vietnamese message for an error, with the service's wording
 * taken from the Mode. It keeps no state; the connection loop retries only when the result is
 * kError, so a rule added here also decides whether a run goes idle.
 */
#include "account/classify.h"

#include <initializer_list>

#include "account/account.h"

namespace mx {
namespace {

// The service's error code for a session it no longer accepts.
constexpr int64_t kSessionInvalidCode = 1357053;

std::string cat(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (std::string_view p : pieces) out += p;
  return out;
}

}  // namespace

// Also called directly by the connection loop, when a third HTTP 400 in a row turns a retried
// error into an expired session.
ErrClass sessionNoLongerValid(const Mode& mode) {
  return {state::kExpired,
          cat({"Phiên ", mode.serviceWord(), " không còn hợp lệ, hãy đăng nhập lại"}), ""};
}

ErrClass classifyErr(const Error& err, const Mode& mode) {
  const std::string_view service = mode.serviceWord();
  const std::string_view site = mode.siteWord();
  const std::string_view domain = mode.webDomain();

  if (is(err, ErrKind::kTokenInvalid) || is(err, ErrKind::kNotLoggedIn)) {
    return {state::kExpired, cat({"Phiên ", service, " đã hết hạn, hãy đăng nhập lại"}), ""};
  }
  // The page address is read from the matched error, since err itself may only wrap it.
  if (const Error* e = find(err, ErrKind::kCheckpoint)) {
    return {
        state::kCheckpoint,
        cat({site, " yêu cầu xác minh tài khoản. Mở ", domain, " để xác minh rồi đăng nhập lại"}),
        e->url()};
  }
  if (const Error* e = find(err, ErrKind::kSuspended)) {
    return {state::kCheckpoint, cat({"Tài khoản đang bị ", site, " tạm khoá"}), e->url()};
  }
  if (const Error* e = find(err, ErrKind::kConsent)) {
    return {state::kCheckpoint, cat({site, " cần bạn đồng ý điều khoản trên ", domain}), e->url()};
  }
  // Any other service code falls through to the retried kError below.
  if (const Error* e = find(err, ErrKind::kServiceCode); e && e->code() == kSessionInvalidCode) {
    return sessionNoLongerValid(mode);
  }
  return {state::kError, cat({"Lỗi kết nối ", service, ", đang thử lại"}), ""};
}

// False when the chain holds no HTTP status error.
bool isHttpStatus(const Error& err, int64_t status) {
  const Error* e = find(err, ErrKind::kHttpStatus);
  return e && e->code() == status;
}

}  // namespace mx
