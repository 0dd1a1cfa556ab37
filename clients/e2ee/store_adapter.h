// The library's store callbacks over a KeyStore: one signal_protocol_store_context whose
// session, pre-key, signed pre-key, identity and sender key stores all call into the KeyStore.
// Internal to the E2EE side.
#pragma once

#include <signal/signal_protocol.h>

#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "clients/e2ee/session.h"

namespace mx::e2ee {

class StoreAdapter {
 public:
  // Create, use and destroy it under sc's lock.
  static Result<std::unique_ptr<StoreAdapter>> create(SignalContext& sc, KeyStore& store);
  ~StoreAdapter();
  StoreAdapter(const StoreAdapter&) = delete;
  StoreAdapter& operator=(const StoreAdapter&) = delete;

  signal_protocol_store_context* get() const { return ctx_; }
  // The error of a library call `what` that returned rc: the store's own error when one of its
  // calls failed meanwhile (the library only passes on a code), else the library's.
  Error failure(std::string_view what, int rc);

  // For the callbacks.
  KeyStore& store() { return store_; }
  // Keeps a store error for failure() and returns the code the callback hands the library.
  int storeFailed(const Error& e);

 private:
  explicit StoreAdapter(KeyStore& store) : store_(store) {}

  KeyStore& store_;
  signal_protocol_store_context* ctx_ = nullptr;
  std::optional<Error> storeError_;
};

}  // namespace mx::e2ee
