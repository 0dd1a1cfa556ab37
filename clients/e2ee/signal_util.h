// Small helpers for calling the Signal library from C++: owners for its reference-counted
// objects and buffers, byte conversions, and its error codes turned into Errors. Internal to
// the E2EE side; every use must hold the SignalContext's lock.
#pragma once

#include <signal/signal_protocol.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace mx::e2ee {

struct SignalUnref {
  void operator()(void* p) const {
    if (p) signal_type_unref(static_cast<signal_type_base*>(p));
  }
};
// Holds one reference to a library object and drops it when it goes.
template <class T>
using SignalRef = std::unique_ptr<T, SignalUnref>;

struct SignalBufferFree {
  void operator()(signal_buffer* b) const { signal_buffer_free(b); }
};
using SignalBuffer = std::unique_ptr<signal_buffer, SignalBufferFree>;

inline const uint8_t* bytesOf(std::string_view s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}
inline std::string bufferBytes(const signal_buffer* b) {
  if (!b) return {};
  return std::string(reinterpret_cast<const char*>(signal_buffer_const_data(b)),
                     signal_buffer_len(b));
}
// A new library buffer with the bytes; null when out of memory.
inline signal_buffer* newBuffer(std::string_view s) {
  return signal_buffer_create(bytesOf(s), s.size());
}

class SignalContext;

// A serialised public key; kBadResponse when it doesn't parse.
Result<SignalRef<ec_public_key>> decodePublicKey(SignalContext& sc, std::string_view what,
                                                 std::string_view bytes);

// The library's result code rc of `what` as an Error: kBadResponse for codes that mean the
// input doesn't parse, doesn't verify or doesn't decrypt, no kind for the others.
Error signalError(std::string_view what, int rc);

}  // namespace mx::e2ee
