// e2ee.db through the store factory: a device and its sessions survive a close and a reopen,
// used-up pre-keys stay used up, a closed store fails every call, and a damaged file or one of
// a later version is kCorrupt.
#include "clients/e2ee/sqlite_store.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/context.h"
#include "clients/e2ee/key_db.h"
#include "tests/support/temp_dir.h"

namespace mx::e2ee {
namespace {

const Logger kSqlStoreLog(LogLevel::kDisabled);

// The test's own view of the account's device in a store.
struct SqlStoreOpened {
  std::shared_ptr<WAStore> store;
  ContextPtr ctx = Context::background();

  // An address without a device is a successful lookup that holds null, so it passes the EXPECT
  // and comes out of the cast as null. Tests can therefore check for absence with EXPECT_FALSE and
  // get no extra failure.
  std::shared_ptr<SignalDevice> device(const WAAddress& a) {
    auto d = store->getDevice(ctx, a);
    EXPECT_TRUE(d) << d.error().text();
    return d ? std::dynamic_pointer_cast<SignalDevice>(*d) : nullptr;
  }
};

// Opens the file and brings its schema up to date, since a new file has no tables before upgrade.
// Failures are recorded but not fatal, and leave store null after a failed open, which is why
// callers assert on store first.
SqlStoreOpened sqlStoreOpen(const std::filesystem::path& file) {
  auto st = sqliteStoreFactory()->open(file, kSqlStoreLog);
  EXPECT_TRUE(st) << st.error().text();
  SqlStoreOpened o{st ? *st : nullptr};
  if (o.store) {
    auto up = o.store->upgrade(o.ctx);
    EXPECT_TRUE(up) << up.error().text();
  }
  return o;
}

const WAAddress kSqlStoreOwn{"1001", 7, "msgr"};

// A peer that lives in memory.
struct SqlStorePeer {
  // The initialisers run in the order of declaration and each uses the ones above it, so the order
  // of these five members can't be changed.
  PeerAddress address{"2002", 3};
  std::unique_ptr<SignalContext> sc = SignalContext::create();
  LocalKeys keys = *generateLocalKeys(*sc, 2);
  std::unique_ptr<KeyStore> store = memoryKeyStore(keys);
  Session session{*sc, *store};
};

TEST(SqliteStore, SessionsAndKeysSurviveAReopen) {
  test::TempDir tmp;
  const auto file = tmp.path() / "e2ee.db";
  const PeerAddress own{kSqlStoreOwn.user, kSqlStoreOwn.device};
  SqlStorePeer peer;
  const std::array<uint8_t, 16> fbId{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  std::string identity;
  {
    auto db = sqlStoreOpen(file);
    ASSERT_TRUE(db.store);
    auto made = db.store->newDevice();
    ASSERT_TRUE(made) << made.error().text();
    auto dev = std::dynamic_pointer_cast<SignalDevice>(*made);
    ASSERT_TRUE(dev && dev->context && dev->store);
    EXPECT_EQ(dev->keys.preKeys.size(), kNewDevicePreKeys);
    EXPECT_FALSE(db.device(kSqlStoreOwn)) << "a new device is not saved yet";
    // The address is what getDevice looks up, and a new device doesn't have its own yet, so it has
    // to be set before saveDevice.
    dev->address = kSqlStoreOwn;
    dev->fbDeviceId = fbId;
    ASSERT_TRUE(db.store->saveDevice(db.ctx, dev));
    identity = dev->keys.identityPublic;

    auto bundle = publicBundle(*dev->context, dev->keys, own.device, 1);
    ASSERT_TRUE(bundle);
    ASSERT_TRUE(peer.session.startSession(own, *bundle));
    auto hello = peer.session.encrypt(own, "hello");
    ASSERT_TRUE(hello);
    Session mine(*dev->context, *dev->store);
    // Reading the first message removes pre-key 1 from the database through dev->store. The copy
    // in dev->keys is untouched, which sets up the second save below.
    auto p = mine.decrypt(peer.address, *hello);
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(*p, "hello");
    auto reply = mine.encrypt(peer.address, "hi");
    ASSERT_TRUE(reply);
    // Reading the reply ends the peer's pre-key stage. That is why its messages after the reopen
    // are expected to be kWhisper, which can be read only with the saved session.
    ASSERT_TRUE(peer.session.decrypt(own, *reply));
    // The device object still lists pre-key 1; saving it again must not bring the key back.
    ASSERT_TRUE(db.store->saveDevice(db.ctx, dev));
    // Closed explicitly, and the block then drops the device and store objects, so whatever the
    // second half finds must have come from the file.
    db.store->close();
  }

  auto db = sqlStoreOpen(file);
  ASSERT_TRUE(db.store);
  ASSERT_TRUE(db.store->upgrade(db.ctx)) << "upgrading a current file changes nothing";
  auto dev = db.device(kSqlStoreOwn);
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->address, kSqlStoreOwn);
  EXPECT_EQ(dev->fbDeviceId, std::optional(fbId));
  EXPECT_EQ(dev->keys.identityPublic, identity);
  // One fewer than were made: pre-key 1 was spent on the hello, and saving the stale device again
  // did not restore it.
  EXPECT_EQ(dev->keys.preKeys.size(), kNewDevicePreKeys - 1);
  for (const auto& [id, record] : dev->keys.preKeys) EXPECT_NE(id, 1u) << "used up";

  Session mine(*dev->context, *dev->store);
  EXPECT_TRUE(mine.hasSession(peer.address));
  // Two messages in a row check more than loading: the ratchet state changed by the first has to
  // be written back before the second can be read.
  for (const char* text : {"one", "two"}) {
    auto c = peer.session.encrypt(own, text);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->kind, CipherKind::kWhisper);
    auto p = mine.decrypt(peer.address, *c);
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(*p, text);
  }
  auto back = mine.encrypt(peer.address, "back");
  ASSERT_TRUE(back);
  auto p = peer.session.decrypt(own, *back);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(*p, "back");

  // Group keys are kept too.
  auto dist = peer.session.groupDistribution("g1", peer.address);
  ASSERT_TRUE(dist);
  ASSERT_TRUE(mine.processGroupDistribution("g1", peer.address, *dist));
  // Encrypted before the close and read after it. mine2 never processes the distribution, so the
  // sender key it uses can only come from the file.
  auto g = peer.session.groupEncrypt("g1", peer.address, "to all");
  ASSERT_TRUE(g);
  db.store->close();
  auto again = sqlStoreOpen(file);
  auto dev2 = again.device(kSqlStoreOwn);
  ASSERT_TRUE(dev2);
  Session mine2(*dev2->context, *dev2->store);
  auto gp = mine2.groupDecrypt("g1", peer.address, *g);
  ASSERT_TRUE(gp) << gp.error().text();
  EXPECT_EQ(*gp, "to all");
}

TEST(SqliteStore, UnknownAddressHasNoDevice) {
  test::TempDir tmp;
  auto db = sqlStoreOpen(tmp.path() / "e2ee.db");
  ASSERT_TRUE(db.store);
  EXPECT_FALSE(db.device(kSqlStoreOwn)) << "empty file";
  auto made = db.store->newDevice();
  ASSERT_TRUE(made);
  (*made)->address = kSqlStoreOwn;
  ASSERT_TRUE(db.store->saveDevice(db.ctx, *made));
  // Each entry differs from the saved address in a single part: the device twice, with 0 as a
  // value that might pass for "any", then the user, then the server. The lookup has to compare all
  // three.
  const WAAddress others[] = {
      {"1001", 8, "msgr"},
      {"1001", 0, "msgr"},
      {"1002", 7, "msgr"},
      {"1001", 7, "g.us"},
  };
  for (const auto& a : others) EXPECT_FALSE(db.device(a)) << a.user << "." << a.device;
  EXPECT_TRUE(db.device(kSqlStoreOwn));
}

TEST(SqliteStore, EveryCallFailsOnceClosed) {
  test::TempDir tmp;
  auto db = sqlStoreOpen(tmp.path() / "e2ee.db");
  ASSERT_TRUE(db.store);
  auto made = db.store->newDevice();
  ASSERT_TRUE(made);
  (*made)->address = kSqlStoreOwn;
  ASSERT_TRUE(db.store->saveDevice(db.ctx, *made));
  auto dev = db.device(kSqlStoreOwn);
  ASSERT_TRUE(dev);
  SqlStorePeer peer;
  const PeerAddress own{kSqlStoreOwn.user, kSqlStoreOwn.device};
  auto bundle = publicBundle(*dev->context, dev->keys, own.device, 2);
  ASSERT_TRUE(bundle);
  ASSERT_TRUE(peer.session.startSession(own, *bundle));
  // Prepared while the store is open, so that the message is good and the decrypt after the close
  // can fail only because of the store.
  auto hello = peer.session.encrypt(own, "hello");
  ASSERT_TRUE(hello);

  db.store->close();
  db.store->close();  // twice is fine
  EXPECT_FALSE(db.store->upgrade(db.ctx));
  EXPECT_FALSE(db.store->getDevice(db.ctx, kSqlStoreOwn));
  EXPECT_FALSE(db.store->newDevice());
  EXPECT_FALSE(db.store->saveDevice(db.ctx, dev));
  // The device and its key store outlive the close. They must answer with an error and not touch
  // the closed connection.
  KeyStore& keys = *dev->store;
  EXPECT_FALSE(keys.localKeys());
  EXPECT_FALSE(keys.loadSession(peer.address));
  EXPECT_FALSE(keys.storePreKey(9, "x"));
  EXPECT_FALSE(keys.loadSenderKey("g", peer.address));
  Session mine(*dev->context, keys);
  EXPECT_FALSE(mine.hasSession(peer.address));
  // The store's own message has to come through the protocol library to the caller, so the text is
  // checked and not just the failure.
  auto p = mine.decrypt(peer.address, *hello);
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().text().find("closed"), std::string::npos) << p.error().text();
}

// The store's calls come from any thread while the client runs the protocol on its own: both
// share one connection (ThreadSanitizer checks the locking).
TEST(SqliteStore, StoreAndProtocolCallsFromSeveralThreads) {
  test::TempDir tmp;
  auto db = sqlStoreOpen(tmp.path() / "e2ee.db");
  ASSERT_TRUE(db.store);
  auto made = db.store->newDevice();
  ASSERT_TRUE(made);
  (*made)->address = kSqlStoreOwn;
  ASSERT_TRUE(db.store->saveDevice(db.ctx, *made));
  auto dev = db.device(kSqlStoreOwn);
  ASSERT_TRUE(dev);
  const PeerAddress own{kSqlStoreOwn.user, kSqlStoreOwn.device};
  SqlStorePeer peers[2];
  for (auto& peer : peers) {
    // Both peers start from bundles with id 0. A one-time pre-key would be spent by whichever peer
    // came first, and the other's first message would then be refused.
    auto bundle = publicBundle(*dev->context, dev->keys, own.device, 0);
    ASSERT_TRUE(bundle);
    ASSERT_TRUE(peer.session.startSession(own, *bundle));
  }
  // Both peers begin as device 3 of the same user. They need different addresses, or their
  // sessions would overwrite each other in the shared store. This has to happen before the threads
  // start, since they read it.
  peers[1].address.device = 4;

  std::vector<std::thread> threads;
  for (auto& peer : peers) {
    threads.emplace_back([&] {
      // Each thread has its own Session, but all of them share the device's context and store,
      // which is where the locking is needed. An ASSERT that fails in here ends only its own
      // thread's function.
      Session mine(*dev->context, *dev->store);
      for (int i = 0; i < 20; ++i) {
        auto c = peer.session.encrypt(own, "m" + std::to_string(i));
        ASSERT_TRUE(c);
        auto p = mine.decrypt(peer.address, *c);
        ASSERT_TRUE(p) << p.error().text();
        auto r = mine.encrypt(peer.address, *p);
        ASSERT_TRUE(r);
        ASSERT_TRUE(peer.session.decrypt(own, *r));
      }
    });
  }
  // Reads and rewrites the whole device while the other two threads update their session records.
  // Those updates must survive the saves, or the peers' decrypts would start to fail.
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      auto d = db.store->getDevice(db.ctx, kSqlStoreOwn);
      ASSERT_TRUE(d && *d);
      ASSERT_TRUE(db.store->saveDevice(db.ctx, *d));
    }
  });
  for (auto& t : threads) t.join();
}

TEST(SqliteStore, DamagedOrNewerFileIsCorrupt) {
  test::TempDir tmp;
  const struct {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
  } cases[] = {
      {"garbage",
       [](const std::filesystem::path& f) {
         std::ofstream out(f, std::ios::binary);
         // Gives a fixed pattern starting 11, 48, 85, which is not the header of an SQLite file.
         for (int i = 0; i < 4096; ++i) out.put(static_cast<char>(i * 37 + 11));
       }},
      {"text",
       [](const std::filesystem::path& f) {
         std::ofstream(f) << "these are not the keys you are looking for\n";
       }},
      {"later version",
       [](const std::filesystem::path& f) {
         // Starts from a healthy database and changes nothing but the version number, so the
         // refusal can't be blamed on damage. The handle is released when the lambda returns,
         // before the factory opens the file.
         auto db = KeyDb::open(f);
         ASSERT_TRUE(db);
         ASSERT_TRUE((*db)->exec("PRAGMA user_version = 2"));
       }},
  };
  for (const auto& c : cases) {
    const auto file = tmp.path() / (std::string(c.name) + ".db");
    c.make(file);
    auto st = sqliteStoreFactory()->open(file, kSqlStoreLog);
    // SQLite may not read a file's contents until the first statement, so damage can show up in
    // open or only in upgrade. Both are folded into one result, and either is accepted.
    Outcome result = st ? (*st)->upgrade(Context::background()) : Outcome(st.error());
    ASSERT_FALSE(result) << c.name;
    EXPECT_TRUE(is(result.error(), ErrKind::kCorrupt)) << c.name << ": " << result.error().text();
  }
}

}  // namespace
}  // namespace mx::e2ee
