/*
 * Translates the Signal library's integer results into Errors and decodes public keys into owning
 * references. signalError combines a readable name, a kind and the raw code; isDuplicateMessage
 * later relies on that raw code, not on the text.
 */
#include "clients/e2ee/signal_util.h"

#include <signal/curve.h>

#include <string>

#include "clients/e2ee/signal_context.h"

namespace mx::e2ee {

namespace {

// Null for a code without a name, which makes signalError print the number instead.
const char* codeName(int rc) {
  switch (rc) {
    case SG_ERR_NOMEM:
      return "out of memory";
    case SG_ERR_INVAL:
      return "invalid argument";
    case SG_ERR_UNKNOWN:
      return "unknown error";
    case SG_ERR_DUPLICATE_MESSAGE:
      return "duplicate message";
    case SG_ERR_INVALID_KEY:
      return "invalid key";
    case SG_ERR_INVALID_KEY_ID:
      return "unknown key id";
    case SG_ERR_INVALID_MAC:
      return "bad MAC";
    case SG_ERR_INVALID_MESSAGE:
      return "invalid message";
    case SG_ERR_INVALID_VERSION:
      return "unsupported version";
    case SG_ERR_LEGACY_MESSAGE:
      return "legacy message";
    case SG_ERR_NO_SESSION:
      return "no session";
    case SG_ERR_STALE_KEY_EXCHANGE:
      return "stale key exchange";
    case SG_ERR_UNTRUSTED_IDENTITY:
      return "untrusted identity";
    case SG_ERR_VRF_SIG_VERIF_FAILED:
      return "signature check failed";
    case SG_ERR_INVALID_PROTO_BUF:
      return "malformed message";
    default:
      return nullptr;
  }
}

// Out of memory, invalid argument and unknown error have names above but are left out here, so
// they get no kind. The two switches are separate: a new code may need a case in both.
bool isInputError(int rc) {
  switch (rc) {
    case SG_ERR_DUPLICATE_MESSAGE:
    case SG_ERR_INVALID_KEY:
    case SG_ERR_INVALID_KEY_ID:
    case SG_ERR_INVALID_MAC:
    case SG_ERR_INVALID_MESSAGE:
    case SG_ERR_INVALID_VERSION:
    case SG_ERR_LEGACY_MESSAGE:
    case SG_ERR_NO_SESSION:
    case SG_ERR_STALE_KEY_EXCHANGE:
    case SG_ERR_UNTRUSTED_IDENTITY:
    case SG_ERR_VRF_SIG_VERIF_FAILED:
    case SG_ERR_INVALID_PROTO_BUF:
      return true;
    default:
      return false;
  }
}

}  // namespace

// With what "decrypt", SG_ERR_INVALID_MAC gives "decrypt: bad MAC" and kBadResponse, while an
// unlisted -7777 gives "decrypt: error -7777" and no kind.
Error signalError(std::string_view what, int rc) {
  std::string text(what);
  text += ": ";
  if (const char* name = codeName(rc)) {
    text += name;
  } else {
    text += "error " + std::to_string(rc);
  }
  return Error(std::move(text), isInputError(rc) ? ErrKind::kBadResponse : ErrKind::kNone, rc);
}

bool isDuplicateMessage(const Error& err) {
  // Follows the causes as well, so the code is still found after a caller has wrapped the error in
  // another.
  for (const Error* e = &err; e; e = e->cause()) {
    if (e->code() == SG_ERR_DUPLICATE_MESSAGE) return true;
  }
  return false;
}

Result<SignalRef<ec_public_key>> decodePublicKey(SignalContext& sc, std::string_view what,
                                                 std::string_view bytes) {
  ec_public_key* key = nullptr;
  if (int rc = curve_decode_point(&key, bytesOf(bytes), bytes.size(), sc.get()); rc < 0) {
    // Takes only the text from signalError and sets the kind itself, so every decoding failure is
    // kBadResponse, even a code such as SG_ERR_INVAL that would otherwise have none.
    return Error(signalError(what, rc).text(), ErrKind::kBadResponse, rc);
  }
  return SignalRef<ec_public_key>(key);
}

}  // namespace mx::e2ee
