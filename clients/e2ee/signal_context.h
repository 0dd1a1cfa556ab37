// One context of the Signal protocol library, with libcrypto as its cryptography. The library's
// reference counts are not atomic, so every call on a context, and on any object made from it,
// must be serialised: hold lock() around them. The same lock is the library's own (recursive)
// lock.
#pragma once

#include <memory>
#include <mutex>

struct signal_context;

namespace mx::e2ee {

class SignalContext {
 public:
  // Null when the library can't make a context (out of memory).
  static std::unique_ptr<SignalContext> create();
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  signal_context* get() const { return ctx_; }
  std::unique_lock<std::recursive_mutex> lock() { return std::unique_lock(mu_); }

 private:
  SignalContext() = default;
  static void lockFn(void* self);
  static void unlockFn(void* self);

  std::recursive_mutex mu_;
  signal_context* ctx_ = nullptr;
};

}  // namespace mx::e2ee
