// The tables of e2ee.db: the schema and its version, and the device rows. A file holds the
// protocol state (pre-keys, sessions, peers' identities, sender keys) of the device saved last.
// Internal to the E2EE side; every call under the connection's lock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "clients/e2ee/key_db.h"
#include "clients/e2ee/session.h"

namespace mx::e2ee {

// PRAGMA user_version of the tables this code reads and writes.
inline constexpr int kKeyTablesVersion = 1;

// Creates the tables in a new file; a file of a later (unknown) version is kCorrupt.
Outcome upgradeKeyTables(KeyDb& db);

struct StoredDevice {
  std::string address;  // the address's text form
  std::optional<std::array<uint8_t, 16>> fbDeviceId;
  LocalKeys keys;  // its pre-keys: those not used up yet
};

// The device stored under address, or with no address the device saved last; nullopt when
// there is none.
Result<std::optional<StoredDevice>> readDevice(KeyDb& db, const std::string* address);

// Saves the device row, and for keys the file doesn't know yet (a new identity) the signed
// pre-key and one-time pre-keys too, in one transaction. The keys of a device saved before are
// not written again: pre-keys used up since then stay used up.
Outcome writeDevice(KeyDb& db, const StoredDevice& device);

}  // namespace mx::e2ee
