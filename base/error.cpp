/*
 * Builds chains of errors, each link holding its own copy of its cause, and searches them from the
 * outermost inwards.
 */
#include "base/error.h"

namespace mx {

Error Error::wrap(std::string_view prefix, const Error& cause) {
  Error e(std::string(prefix) + cause.text());
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

const Error* find(const Error& err, ErrKind kind) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->kind() == kind) return e;
  }
  return nullptr;
}

}  // namespace mx
