/*
 * Answers the protocol's storage calls with SQL on the identity, session, pre-key, signed pre-key
 * and sender key tables. Each operation enters SharedDb::with, which supplies the KeyDb, and
 * inside that callback prepares, binds and steps a statement of its own, so no statement outlives
 * the connection's lock. Lookups of a single record end in loadOne and changes in runOne; the
 * device list steps its own rows, and the local keys come from the device table through
 * readDevice. Records pass through as plain bytes. A missing row is an empty optional, while an
 * Error means the database call itself failed.
 */
#include "clients/e2ee/sqlite_key_store.h"

#include <string_view>
#include <utility>

#include "clients/e2ee/key_tables.h"
#include "clients/e2ee/sql_statement.h"

namespace mx::e2ee {

namespace {

// One statement's first column of its first row, if any; bind sets its parameters.
template <class Bind>
Result<std::optional<std::string>> loadOne(KeyDb& db, std::string_view sql, Bind&& bind) {
  auto st = SqlStatement::prepare(db.handle(), sql);
  if (!st) return st.error();
  // No bind result is checked here: the statement remembers a failed bind and the step below
  // reports it.
  bind(*st);
  auto row = st->step();
  if (!row) return row.error();
  // Callers must test the optional and not the string's length: no matching row gives an empty
  // optional, while a stored record of zero bytes gives a present, empty string.
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(st->columnBytes(0));
}

// One statement that returns no rows.
template <class Bind>
Outcome runOne(KeyDb& db, std::string_view sql, Bind&& bind) {
  auto st = SqlStatement::prepare(db.handle(), sql);
  if (!st) return st.error();
  bind(*st);
  return st->run();
}

// The only state is the shared connection. The saves count on a unique key over the address or id
// columns: INSERT OR REPLACE overwrites the earlier row only where such a key collides, and
// without one a second save would add a row beside the first.
class SqliteKeyStore final : public KeyStore {
 public:
  explicit SqliteKeyStore(std::shared_ptr<SharedDb> db) : db_(std::move(db)) {}

  Result<LocalKeys> localKeys() override {
    return db_->with([](KeyDb& db) -> Result<LocalKeys> {
      // The null address asks for the device saved last instead of a particular one.
      auto d = readDevice(db, nullptr);
      if (!d) return d.error();
      // Unlike the lookups below, having no row is an error here. A device fresh from newDevice()
      // has no row yet, so on an empty database this fails until saveDevice() has run.
      if (!*d) return Error("e2ee.db holds no device");
      return std::move((*d)->keys);
    });
  }

  Outcome saveIdentity(const PeerAddress& a, const std::string& key) override {
    return db_->with([&](KeyDb& db) {
      return runOne(
          db, "INSERT OR REPLACE INTO identities (name, device, key) VALUES (?1, ?2, ?3)",
          [&](SqlStatement& st) { st.bindText(1, a.name).bindInt(2, a.device).bindBlob(3, key); });
    });
  }
  Result<std::optional<std::string>> identity(const PeerAddress& a) override {
    return db_->with([&](KeyDb& db) {
      return loadOne(db, "SELECT key FROM identities WHERE name = ?1 AND device = ?2",
                     [&](SqlStatement& st) { st.bindText(1, a.name).bindInt(2, a.device); });
    });
  }

  Result<std::optional<std::string>> loadSession(const PeerAddress& a) override {
    return db_->with([&](KeyDb& db) {
      return loadOne(db, "SELECT record FROM sessions WHERE name = ?1 AND device = ?2",
                     [&](SqlStatement& st) { st.bindText(1, a.name).bindInt(2, a.device); });
    });
  }
  Result<std::vector<int32_t>> sessionDevices(const std::string& name) override {
    // The return type is spelled out because the lambda returns both an Error and a vector, from
    // which none could be deduced.
    return db_->with([&](KeyDb& db) -> Result<std::vector<int32_t>> {
      auto st = SqlStatement::prepare(
          db.handle(), "SELECT device FROM sessions WHERE name = ?1 ORDER BY device");
      if (!st) return st.error();
      st->bindText(1, name);
      std::vector<int32_t> out;
      // Rows of devices 7, 0 and 3 come out as 0, 3, 7 by the ORDER BY. A name without sessions
      // gives an empty vector, and an error midway drops what was gathered so far.
      for (;;) {
        auto row = st->step();
        if (!row) return row.error();
        if (!*row) return out;
        out.push_back(static_cast<int32_t>(st->columnInt(0)));
      }
    });
  }
  Outcome storeSession(const PeerAddress& a, const std::string& record) override {
    return db_->with([&](KeyDb& db) {
      return runOne(db,
                    "INSERT OR REPLACE INTO sessions (name, device, record) VALUES (?1, ?2, ?3)",
                    [&](SqlStatement& st) {
                      st.bindText(1, a.name).bindInt(2, a.device).bindBlob(3, record);
                    });
    });
  }
  Outcome deleteSession(const PeerAddress& a) override {
    return db_->with([&](KeyDb& db) {
      // Deleting a session that does not exist matches no row and still succeeds.
      return runOne(db, "DELETE FROM sessions WHERE name = ?1 AND device = ?2",
                    [&](SqlStatement& st) { st.bindText(1, a.name).bindInt(2, a.device); });
    });
  }
  Outcome deleteAllSessions(const std::string& name) override {
    return db_->with([&](KeyDb& db) {
      // One statement removes the sessions of all the name's devices, so they go together or, on
      // an error, not at all.
      return runOne(db, "DELETE FROM sessions WHERE name = ?1",
                    [&](SqlStatement& st) { st.bindText(1, name); });
    });
  }

  Result<std::optional<std::string>> loadPreKey(uint32_t id) override {
    return loadById("SELECT record FROM pre_keys WHERE id = ?1", id);
  }
  Outcome storePreKey(uint32_t id, const std::string& record) override {
    return storeById("INSERT OR REPLACE INTO pre_keys (id, record) VALUES (?1, ?2)", id, &record);
  }
  Outcome removePreKey(uint32_t id) override {
    return storeById("DELETE FROM pre_keys WHERE id = ?1", id, nullptr);
  }

  Result<std::optional<std::string>> loadSignedPreKey(uint32_t id) override {
    return loadById("SELECT record FROM signed_pre_keys WHERE id = ?1", id);
  }
  Outcome storeSignedPreKey(uint32_t id, const std::string& record) override {
    return storeById("INSERT OR REPLACE INTO signed_pre_keys (id, record) VALUES (?1, ?2)", id,
                     &record);
  }
  Outcome removeSignedPreKey(uint32_t id) override {
    return storeById("DELETE FROM signed_pre_keys WHERE id = ?1", id, nullptr);
  }

  Result<std::optional<std::string>> loadSenderKey(const std::string& group,
                                                   const PeerAddress& sender) override {
    return db_->with([&](KeyDb& db) {
      // The sender key is found by group and sender address together, so one sender device has a
      // separate record in each group.
      return loadOne(
          db, "SELECT record FROM sender_keys WHERE group_id = ?1 AND name = ?2 AND device = ?3",
          [&](SqlStatement& st) {
            st.bindText(1, group).bindText(2, sender.name).bindInt(3, sender.device);
          });
    });
  }
  Outcome storeSenderKey(const std::string& group, const PeerAddress& sender,
                         const std::string& record) override {
    return db_->with([&](KeyDb& db) {
      return runOne(db,
                    "INSERT OR REPLACE INTO sender_keys (group_id, name, device, record) "
                    "VALUES (?1, ?2, ?3, ?4)",
                    [&](SqlStatement& st) {
                      st.bindText(1, group)
                          .bindText(2, sender.name)
                          .bindInt(3, sender.device)
                          .bindBlob(4, record);
                    });
    });
  }

 private:
  Result<std::optional<std::string>> loadById(std::string_view sql, uint32_t id) {
    // The id widens from uint32_t to the 64-bit integer SQLite stores, so 4294967295 stays
    // positive and is found again under the same value.
    return db_->with(
        [&](KeyDb& db) { return loadOne(db, sql, [&](SqlStatement& st) { st.bindInt(1, id); }); });
  }
  // record null: a statement without one (a delete).
  Outcome storeById(std::string_view sql, uint32_t id, const std::string* record) {
    return db_->with([&](KeyDb& db) {
      return runOne(db, sql, [&](SqlStatement& st) {
        st.bindInt(1, id);
        // The delete statements have only ?1. Binding a second parameter to them would be out of
        // range for SQLite and make the run fail.
        if (record) st.bindBlob(2, *record);
      });
    });
  }

  // Shared with the SqliteStore that made this object, so closing it there makes the calls here
  // fail too.
  std::shared_ptr<SharedDb> db_;
};

}  // namespace

std::shared_ptr<KeyStore> sqliteKeyStore(std::shared_ptr<SharedDb> db) {
  return std::make_shared<SqliteKeyStore>(std::move(db));
}

}  // namespace mx::e2ee
