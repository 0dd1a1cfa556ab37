// e2ee.db as a WAStore: the device rows, and for each opened file its own library context and
// protocol store on the same connection.
#include "clients/e2ee/sqlite_store.h"

#include <utility>

#include "base/context.h"
#include "clients/e2ee/key_db.h"
#include "clients/e2ee/key_tables.h"
#include "clients/e2ee/shared_db.h"
#include "clients/e2ee/sqlite_key_store.h"

namespace mx::e2ee {

namespace {

// The device rows and the protocol store use one connection. The devices handed out all receive
// the same sc_ and keys_, so they share sessions and keys rather than having a set each.
class SqliteStore final : public WAStore {
 public:
  SqliteStore(std::unique_ptr<KeyDb> db, std::shared_ptr<SignalContext> sc, Logger log)
      : log_(std::move(log)),
        db_(std::make_shared<SharedDb>(std::move(db))),
        sc_(std::move(sc)),
        keys_(sqliteKeyStore(db_)) {}
  // Without close() the connection lives on for as long as a device's protocol store uses it.

  Outcome upgrade(const ContextPtr& ctx) override {
    if (ctx->done()) return ctx->err();
    // Failures are both logged and returned, so a caller need not log them again to have them
    // recorded.
    Outcome up = db_->with([](KeyDb& db) { return upgradeKeyTables(db); });
    if (!up) reportFailure("upgrade", up.error());
    return up;
  }

  Result<std::shared_ptr<WADevice>> getDevice(const ContextPtr& ctx,
                                              const WAAddress& address) override {
    if (ctx->done()) return ctx->err();
    const std::string key = address.text();
    auto stored = db_->with([&](KeyDb& db) { return readDevice(db, &key); });
    if (!stored) {
      reportFailure("read device", stored.error());
      return stored.error();
    }
    // An address without a row is a success holding a null pointer, so callers must check the
    // pointer as well as the Result.
    if (!*stored) return std::shared_ptr<WADevice>();
    auto d = std::make_shared<SignalDevice>();
    d->address = address;
    d->fbDeviceId = (*stored)->fbDeviceId;
    d->keys = std::move((*stored)->keys);
    d->context = sc_;
    d->store = keys_;
    return std::shared_ptr<WADevice>(std::move(d));
  }

  Result<std::shared_ptr<WADevice>> newDevice() override {
    // Only to fail once closed: the keys are made outside the connection's lock.
    if (auto open = db_->with([](KeyDb&) { return Outcome(); }); !open) return open.error();
    // Nothing is written here. The device exists only in memory, with its address and native id
    // still to be filled in, until saveDevice() stores it.
    auto keys = generateLocalKeys(*sc_, kNewDevicePreKeys);
    if (!keys) return keys.error();
    auto d = std::make_shared<SignalDevice>();
    d->keys = std::move(*keys);
    d->context = sc_;
    d->store = keys_;
    return std::shared_ptr<WADevice>(std::move(d));
  }

  Outcome saveDevice(const ContextPtr& ctx, const std::shared_ptr<WADevice>& device) override {
    if (ctx->done()) return ctx->err();
    // The cast gives null for a null device as well as for another WADevice type, so both end in
    // the same kInvalidRequest error.
    const auto* d = dynamic_cast<const SignalDevice*>(device.get());
    if (!d) return Error("save device: not a device of this key store", ErrKind::kInvalidRequest);
    // The address text is the key that getDevice() looks up, so the address must be set before
    // saving. The keys are copied, and the device stays usable afterwards.
    StoredDevice row{d->address.text(), d->fbDeviceId, d->keys};
    Outcome saved = db_->with([&](KeyDb& db) { return writeDevice(db, row); });
    if (!saved) reportFailure("save device", saved.error());
    return saved;
  }

  // Devices already handed out keep their pointer to keys_, but its operations fail from here on.
  void close() override { db_->close(); }

 private:
  // Damage is logged as an error and other failures as a warning, since only damage says that the
  // file itself is bad.
  void reportFailure(std::string_view what, const Error& e) const {
    if (is(e, ErrKind::kCorrupt)) {
      log_.error("e2ee.db damaged", {{"op", what}, {"err", e.text()}});
    } else {
      log_.warn("e2ee.db failed", {{"op", what}, {"err", e.text()}});
    }
  }

  const Logger log_;
  // Must stay declared before keys_: members are initialised in declaration order, and keys_ is
  // built from db_.
  const std::shared_ptr<SharedDb> db_;
  const std::shared_ptr<SignalContext> sc_;
  const std::shared_ptr<KeyStore> keys_;
};

class SqliteStoreFactory final : public E2EEStoreFactory {
 public:
  Result<std::shared_ptr<WAStore>> open(const std::filesystem::path& path,
                                        const Logger& log) override {
    auto db = KeyDb::open(path);
    if (!db) {
      // Only damage is logged here; other failures to open are left to the caller, who gets the
      // error either way.
      if (is(db.error(), ErrKind::kCorrupt)) {
        log.error("e2ee.db damaged", {{"op", "open"}, {"err", db.error().text()}});
      }
      return db.error();
    }
    // Made anew for each opened file, so stores never share a library context.
    std::shared_ptr<SignalContext> sc = SignalContext::create();
    if (!sc) return Error("e2ee.db: no Signal library context (out of memory)");
    return std::shared_ptr<WAStore>(
        std::make_shared<SqliteStore>(std::move(*db), std::move(sc), log));
  }
};

}  // namespace

std::shared_ptr<E2EEStoreFactory> sqliteStoreFactory() {
  return std::make_shared<SqliteStoreFactory>();
}

}  // namespace mx::e2ee
