// Error values with a user-facing text, an optional kind and an optional cause.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace mx {

// Recognised conditions; `is` finds them through any wrapping.
enum class ErrKind {
  kNone,
  kTokenInvalid,  // the access token is no longer valid
  kNotLoggedIn,   // the page's user id is zero
  kCheckpoint,    // checkpoint or challenge required; `url` may hold the redirect
  kSuspended,     // account suspended; `url` may hold the redirect
  kConsent,       // consent required; `url` may hold the redirect
  kServiceCode,   // the service answered an error code (`code`)
  kHttpStatus,    // unexpected HTTP status (`code`)
  kRateLimited,
  kUnauthorized,
  kNetwork,
  kCancelled,
  kDeadline,
  kBadResponse,     // malformed or truncated answer
  kInvalidRequest,  // the request itself can't be built (bad URL, unsupported scheme)
  kSnapshotNeeded,  // a sync cursor too old to resume from: a fresh snapshot is needed
  kCorrupt,         // a stored file is damaged beyond reading
  kNoMessagingId,   // the session lacks the messaging side's user id
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrKind kind = ErrKind::kNone, int64_t code = 0,
                 std::string url = {})
      : text_(std::move(text)), kind_(kind), code_(code), url_(std::move(url)) {}

  // A new error whose text is prefix + cause's text; the cause stays reachable.
  static Error wrap(std::string_view prefix, const Error& cause);

  const std::string& text() const { return text_; }
  ErrKind kind() const { return kind_; }
  int64_t code() const { return code_; }
  const std::string& url() const { return url_; }
  const Error* cause() const { return cause_.get(); }

 private:
  std::string text_;
  ErrKind kind_ = ErrKind::kNone;
  int64_t code_ = 0;
  std::string url_;
  std::shared_ptr<const Error> cause_;
};

// The first error in the chain (the error itself, then its causes) of the given kind.
const Error* find(const Error& err, ErrKind kind);
inline bool is(const Error& err, ErrKind kind) { return find(err, kind) != nullptr; }

// A value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T v) : v_(std::move(v)) {}      // NOLINT: implicit by design
  Result(Error e) : v_(std::move(e)) {}  // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : e_(std::move(e)) {}  // NOLINT
  bool ok() const { return !e_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *e_; }

 private:
  std::optional<Error> e_;
};

using Outcome = Result<void>;  // success or an Error, no value

}  // namespace mx
