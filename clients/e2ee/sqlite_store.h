// The key store on e2ee.db: the account's device (its address, native id and keys) and the
// Signal library's sessions and keys, on one SQLite connection. Each store has its own library
// context: the devices it hands out carry that context and the store for the client to use.
#pragma once

#include <memory>

#include "clients/e2ee.h"
#include "clients/e2ee/session.h"
#include "clients/e2ee/signal_context.h"

namespace mx::e2ee {

// A device of this implementation.
class SignalDevice final : public WADevice {
 public:
  LocalKeys keys;
  // The library context and the protocol store of the key store the device came from. Once
  // that store is closed, the protocol store's operations fail.
  std::shared_ptr<SignalContext> context;
  std::shared_ptr<KeyStore> store;
};

// How many one-time pre-keys a new device makes.
inline constexpr size_t kNewDevicePreKeys = 50;

// Opens e2ee.db files (KeyDb's settings) as WAStores. A file that SQLite finds damaged, or
// whose tables are of an unknown later version, is a kCorrupt error from open or upgrade.
std::shared_ptr<E2EEStoreFactory> sqliteStoreFactory();

}  // namespace mx::e2ee
