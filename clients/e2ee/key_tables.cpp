/*
 * Creates the tables of e2ee.db and moves a device with its keys between them and StoredDevice.
 * upgradeKeyTables has to succeed on a file before readDevice or writeDevice can find their
 * tables. Schema creation and device saves each run in one write transaction, so a failure
 * part-way leaves the file as it was. The reader gathers a device with three separate queries and
 * no transaction of its own, so it depends on the caller's lock for a consistent picture. The
 * public identity key decides whether a save also writes pre-keys.
 */
#include "clients/e2ee/key_tables.h"

#include <cstring>
#include <string_view>

#include "clients/e2ee/sql_statement.h"

namespace mx::e2ee {

namespace {

// devices has a text primary key, so SQLite keeps a separate hidden rowid, which readDevice sorts
// by to find the latest save. The pre-key tables have no device column: their rows belong to the
// file, not to an address. A change here reaches only new files, since upgradeKeyTables leaves a
// file at the current version alone.
constexpr std::string_view kCreateV1 = R"sql(
CREATE TABLE devices (
  address TEXT PRIMARY KEY,
  fb_device_id BLOB CHECK (fb_device_id IS NULL OR length(fb_device_id) = 16),
  registration_id INTEGER NOT NULL,
  identity_public BLOB NOT NULL,
  identity_private BLOB NOT NULL,
  signed_pre_key_id INTEGER NOT NULL
);
CREATE TABLE signed_pre_keys (id INTEGER PRIMARY KEY, record BLOB NOT NULL);
CREATE TABLE pre_keys (id INTEGER PRIMARY KEY, record BLOB NOT NULL);
CREATE TABLE identities (
  name TEXT NOT NULL, device INTEGER NOT NULL, key BLOB NOT NULL,
  PRIMARY KEY (name, device)
);
CREATE TABLE sessions (
  name TEXT NOT NULL, device INTEGER NOT NULL, record BLOB NOT NULL,
  PRIMARY KEY (name, device)
);
CREATE TABLE sender_keys (
  group_id TEXT NOT NULL, name TEXT NOT NULL, device INTEGER NOT NULL, record BLOB NOT NULL,
  PRIMARY KEY (group_id, name, device)
);
)sql";

// Runs fn inside a write transaction: committed when it succeeds, rolled back otherwise.
template <class F>
Outcome inTransaction(KeyDb& db, F&& fn) {
  // IMMEDIATE takes the write lock up front, so waiting for another writer happens here and not
  // between fn's reads and writes. SQLite doesn't nest BEGIN, so fn must not call inTransaction
  // again.
  if (auto begun = db.exec("BEGIN IMMEDIATE"); !begun) return begun;
  Outcome done = fn();
  if (done) done = db.exec("COMMIT");
  // A failed COMMIT can leave the transaction open, so it is rolled back as well. The rollback's
  // own result is dropped to keep the first error for the caller.
  if (!done) (void)db.exec("ROLLBACK");
  return done;
}

Result<int64_t> userVersion(KeyDb& db) {
  auto st = SqlStatement::prepare(db.handle(), "PRAGMA user_version");
  if (!st) return st.error();
  auto row = st->step();
  if (!row) return row.error();
  return *row ? st->columnInt(0) : 0;
}

}  // namespace

Outcome upgradeKeyTables(KeyDb& db) {
  auto version = userVersion(db);
  if (!version) return version.error();
  if (*version == kKeyTablesVersion) return {};
  // SQLite reports 0 for a file whose version was never set, which is taken as a new file; other
  // numbers than 0 and the current one are refused untouched.
  if (*version != 0) {
    return Error("e2ee.db: tables of unknown version " + std::to_string(*version),
                 ErrKind::kCorrupt);
  }
  // The version is stored in the same transaction as the tables. If it were set separately, a
  // crash in between would leave tables at version 0, and the next CREATE TABLE would fail.
  return inTransaction(db, [&]() -> Outcome {
    if (auto made = db.exec(std::string(kCreateV1)); !made) return made;
    return db.exec("PRAGMA user_version = " + std::to_string(kKeyTablesVersion));
  });
}

Result<std::optional<StoredDevice>> readDevice(KeyDb& db, const std::string* address) {
  constexpr std::string_view kColumns =
      "SELECT address, fb_device_id, registration_id, identity_public, identity_private, "
      "signed_pre_key_id FROM devices ";
  auto st = SqlStatement::prepare(
      db.handle(),
      std::string(kColumns) + (address ? "WHERE address = ?1" : "ORDER BY rowid DESC LIMIT 1"));
  if (!st) return st.error();
  // Only the query with an address has a ?1 to bind.
  if (address) st->bindText(1, *address);
  auto row = st->step();
  if (!row) return row.error();
  if (!*row) return std::optional<StoredDevice>();

  StoredDevice d;
  d.address = st->columnBytes(0);
  if (!st->columnIsNull(1)) {
    const std::string id = st->columnBytes(1);
    std::array<uint8_t, 16> fb{};
    // Keeps the memcpy within both buffers; the table's CHECK holds new rows to the same 16 bytes.
    if (id.size() != fb.size()) {
      return Error("e2ee.db: device id of " + std::to_string(id.size()) + " bytes",
                   ErrKind::kCorrupt);
    }
    std::memcpy(fb.data(), id.data(), fb.size());
    d.fbDeviceId = fb;
  }
  d.keys.registrationId = static_cast<uint32_t>(st->columnInt(2));
  d.keys.identityPublic = st->columnBytes(3);
  d.keys.identityPrivate = st->columnBytes(4);
  d.keys.signedPreKeyId = static_cast<uint32_t>(st->columnInt(5));

  auto spk = SqlStatement::prepare(db.handle(), "SELECT record FROM signed_pre_keys WHERE id = ?1");
  if (!spk) return spk.error();
  spk->bindInt(1, d.keys.signedPreKeyId);
  auto spkRow = spk->step();
  if (!spkRow) return spkRow.error();
  // A missing row is no error here; the record then keeps its initial value.
  if (*spkRow) d.keys.signedPreKeyRecord = spk->columnBytes(0);

  auto pre = SqlStatement::prepare(db.handle(), "SELECT id, record FROM pre_keys ORDER BY id");
  if (!pre) return pre.error();
  for (;;) {
    auto preRow = pre->step();
    if (!preRow) return preRow.error();
    if (!*preRow) break;
    d.keys.preKeys.emplace_back(static_cast<uint32_t>(pre->columnInt(0)), pre->columnBytes(1));
  }
  return std::optional<StoredDevice>(std::move(d));
}

Outcome writeDevice(KeyDb& db, const StoredDevice& d) {
  // The lookup must run before the insert, which would itself make the identity known. It goes by
  // key and not by address: a device saved as "user@msgr" and again as "user.3@msgr" after getting
  // its number gets a second row, but its pre-keys are not written again.
  return inTransaction(db, [&]() -> Outcome {
    auto known = SqlStatement::prepare(db.handle(),
                                       "SELECT 1 FROM devices WHERE identity_public = ?1 LIMIT 1");
    if (!known) return known.error();
    known->bindBlob(1, d.keys.identityPublic);
    auto seen = known->step();
    if (!seen) return seen.error();

    // REPLACE gives the row a new rowid: the highest, as the device saved last.
    auto row = SqlStatement::prepare(
        db.handle(),
        "INSERT OR REPLACE INTO devices (address, fb_device_id, registration_id, identity_public, "
        "identity_private, signed_pre_key_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    if (!row) return row.error();
    row->bindText(1, d.address);
    if (d.fbDeviceId) {
      row->bindBlob(2, std::string_view(reinterpret_cast<const char*>(d.fbDeviceId->data()),
                                        d.fbDeviceId->size()));
    } else {
      row->bindNull(2);
    }
    row->bindInt(3, d.keys.registrationId)
        .bindBlob(4, d.keys.identityPublic)
        .bindBlob(5, d.keys.identityPrivate)
        .bindInt(6, d.keys.signedPreKeyId);
    if (auto put = row->run(); !put) return put;
    // Success at this point still commits the device row just written.
    if (*seen) return {};

    auto spk = SqlStatement::prepare(
        db.handle(), "INSERT OR REPLACE INTO signed_pre_keys (id, record) VALUES (?1, ?2)");
    if (!spk) return spk.error();
    spk->bindInt(1, d.keys.signedPreKeyId).bindBlob(2, d.keys.signedPreKeyRecord);
    if (auto put = spk->run(); !put) return put;
    auto pre = SqlStatement::prepare(
        db.handle(), "INSERT OR REPLACE INTO pre_keys (id, record) VALUES (?1, ?2)");
    if (!pre) return pre.error();
    for (const auto& [id, record] : d.keys.preKeys) {
      // One prepared statement serves the whole loop; SQLite refuses new bindings on a stepped
      // statement until it is reset.
      pre->reset().bindInt(1, id).bindBlob(2, record);
      if (auto put = pre->run(); !put) return put;
    }
    return {};
  });
}

}  // namespace mx::e2ee
