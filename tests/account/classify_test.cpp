// Client errors to account state, message and page to open, in both modes. The client's errors
// usually arrive wrapped by the operation that failed, so every rule is also checked through
// one and two layers of wrapping.
#include "account/classify.h"

#include <gtest/gtest.h>

#include <vector>

#include "account/account.h"

namespace mx {
namespace {

// Feeds client errors to the classifier and compares the state, message and page it returns with a
// table. The two tests differ in their mode flag and in the wording they expect, while the state
// constants are shared. Both build a vector of cases and pass it to one checker, which makes the
// wrapped forms itself, so a row gives just the bare error. Nothing is carried from one case to
// the next, so rows can be added or moved freely.
struct Case {
  const char* name;
  Error err;
  // A view, not a copy: the text it refers to must outlive the table. The rows fill it from the
  // state constants.
  std::string_view state;
  std::string msg;
  // Empty means that no page may be offered, so a stray url fails the comparison as well as a
  // missing one.
  std::string openURL;
};

constexpr const char* kRedirect = "https://www.example.com/checkpoint/828281030927956";

// Each case as given, wrapped once by an operation and wrapped again by its caller.
void expectClassified(const std::vector<Case>& cases, const Mode& mode) {
  // A row costs three calls, so the 18 rows of the Messenger table make 54 checks.
  for (const Case& c : cases) {
    // Wrapping puts words in front of the text, while the result must stay that of the inner
    // error. If the kind, code or url got lost here, a wrapped checkpoint would come out as a
    // plain retry.
    const Error once = Error::wrap("Tải hộp thư thất bại: ", c.err);
    const Error twice = Error::wrap("connect: ", once);
    for (const Error* err : {&c.err, &once, &twice}) {
      // The text goes into the trace because the three forms share the case's name; its prefixes
      // tell which layer failed.
      SCOPED_TRACE(std::string(c.name) + " / " + err->text());
      const ErrClass got = classifyErr(*err, mode);
      EXPECT_EQ(got.state, c.state);
      EXPECT_EQ(got.msg, c.msg);
      EXPECT_EQ(got.openURL, c.openURL);
    }
  }
}

TEST(ClassifyErr, MessengerMode) {
  const std::string expired = "Phiên Messenger đã hết hạn, hãy đăng nhập lại";
  const std::string verify =
      "Facebook yêu cầu xác minh tài khoản. Mở messenger.com để xác minh rồi đăng nhập lại";
  // Suspended and consent errors share the checkpoint state, so the message is what tells the
  // three apart.
  const std::string suspended = "Tài khoản đang bị Facebook tạm khoá";
  const std::string consent = "Facebook cần bạn đồng ý điều khoản trên messenger.com";
  const std::string invalid = "Phiên Messenger không còn hợp lệ, hãy đăng nhập lại";
  const std::string retry = "Lỗi kết nối Messenger, đang thử lại";
  // Kinds with a page appear with and without a redirect, as the state and message must not depend
  // on having one. The service codes 1357053 and 1357054 are neighbours with different outcomes,
  // which pins the rule to the exact number.
  const std::vector<Case> cases = {
      {"token invalid", Error("token", ErrKind::kTokenInvalid), state::kExpired, expired, ""},
      {"user id zero", Error("not logged in", ErrKind::kNotLoggedIn), state::kExpired, expired, ""},
      {"expired ignores a url", Error("token", ErrKind::kTokenInvalid, 0, kRedirect),
       state::kExpired, expired, ""},
      {"checkpoint with redirect", Error("cp", ErrKind::kCheckpoint, 0, kRedirect),
       state::kCheckpoint, verify, kRedirect},
      {"checkpoint without redirect", Error("cp", ErrKind::kCheckpoint), state::kCheckpoint, verify,
       ""},
      {"suspended with redirect", Error("susp", ErrKind::kSuspended, 0, kRedirect),
       state::kCheckpoint, suspended, kRedirect},
      {"suspended without redirect", Error("susp", ErrKind::kSuspended), state::kCheckpoint,
       suspended, ""},
      {"consent with redirect", Error("consent", ErrKind::kConsent, 0, kRedirect),
       state::kCheckpoint, consent, kRedirect},
      {"consent without redirect", Error("consent", ErrKind::kConsent), state::kCheckpoint, consent,
       ""},
      {"service code 1357053", Error("code", ErrKind::kServiceCode, 1357053), state::kExpired,
       invalid, ""},
      {"other service code", Error("code", ErrKind::kServiceCode, 1357054), state::kError, retry,
       ""},
      // The 400-in-a-row rule belongs to the connection loop; a single 400 is retried.
      {"HTTP 400", Error("unexpected HTTP status 400", ErrKind::kHttpStatus, 400), state::kError,
       retry, ""},
      {"unauthorized", Error("unexpected status code 401", ErrKind::kUnauthorized, 401),
       state::kError, retry, ""},
      {"rate limited", Error("slow down", ErrKind::kRateLimited), state::kError, retry, ""},
      {"network", Error("connection reset", ErrKind::kNetwork), state::kError, retry, ""},
      {"deadline", Error("deadline", ErrKind::kDeadline), state::kError, retry, ""},
      // Only the kind counts, never words in the text; a plain error's url is not a page to open.
      {"text alone",
       Error("checkpoint required, token invalid", ErrKind::kNone, 1357053, kRedirect),
       state::kError, retry, ""},
      {"no error text", Error(), state::kError, retry, ""},
  };
  expectClassified(cases, Mode{.instagram = false, .igMedia = {}});
}

// Repeats the rules with the flag set; a message that still named Messenger would fail here.
TEST(ClassifyErr, InstagramMode) {
  const std::string expired = "Phiên Instagram đã hết hạn, hãy đăng nhập lại";
  const std::string verify =
      "Instagram yêu cầu xác minh tài khoản. Mở instagram.com để xác minh rồi đăng nhập lại";
  const std::string suspended = "Tài khoản đang bị Instagram tạm khoá";
  const std::string consent = "Instagram cần bạn đồng ý điều khoản trên instagram.com";
  const std::string invalid = "Phiên Instagram không còn hợp lệ, hãy đăng nhập lại";
  const std::string retry = "Lỗi kết nối Instagram, đang thử lại";
  // A shorter table: it takes one row for suspended and one for consent, and adds an error built
  // from text alone, which falls through to the retry message.
  const std::vector<Case> cases = {
      {"token invalid", Error("token", ErrKind::kTokenInvalid), state::kExpired, expired, ""},
      {"user id zero", Error("not logged in", ErrKind::kNotLoggedIn), state::kExpired, expired, ""},
      {"checkpoint with redirect", Error("cp", ErrKind::kCheckpoint, 0, kRedirect),
       state::kCheckpoint, verify, kRedirect},
      {"suspended", Error("susp", ErrKind::kSuspended, 0, kRedirect), state::kCheckpoint, suspended,
       kRedirect},
      {"consent", Error("consent", ErrKind::kConsent), state::kCheckpoint, consent, ""},
      {"service code 1357053", Error("code", ErrKind::kServiceCode, 1357053), state::kExpired,
       invalid, ""},
      {"other service code", Error("code", ErrKind::kServiceCode, 200), state::kError, retry, ""},
      {"network", Error("connection reset", ErrKind::kNetwork), state::kError, retry, ""},
      {"plain error", Error("boom"), state::kError, retry, ""},
  };
  expectClassified(cases, Mode{.instagram = true, .igMedia = {}});
}

}  // namespace
}  // namespace mx
