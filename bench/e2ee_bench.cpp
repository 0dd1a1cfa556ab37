// The secure side's costs: encrypted media per byte, a device receiving messages with its
// sessions in e2ee.db (every ratchet step committed with a full sync) or in memory, and a first
// send that starts sessions with 50 devices.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "clients/e2ee/crypto.h"
#include "clients/e2ee/media_crypto.h"
#include "clients/e2ee/session.h"
#include "clients/e2ee/signal_context.h"
#include "clients/e2ee/sqlite_store.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace mx;
using namespace mx::e2ee;

// A device with keys in memory.
struct Device {
  explicit Device(std::string name, int32_t number = 1)
      : address{std::move(name), number}, sc(SignalContext::create()) {
    // The store is built from the same keys that bundle() publishes, so this device can open
    // sessions that a peer starts from its bundle.
    keys = *generateLocalKeys(*sc, 1, 1);
    store = memoryKeyStore(keys);
  }
  PreKeyBundle bundle() { return *publicBundle(*sc, keys, address.device, 1); }
  PeerAddress address;
  std::unique_ptr<SignalContext> sc;
  LocalKeys keys;
  std::unique_ptr<KeyStore> store;
};

// The plain text and the key are made once, before the loop, so only the encryption is timed.
void BM_MediaEncrypt(benchmark::State& state) {
  const std::string plain(static_cast<size_t>(state.range(0)), 'x');
  const std::string key = randomBytes(kMediaKeySize);
  for (auto _ : state) benchmark::DoNotOptimize(encryptMedia(plain, key, "WhatsApp Video Keys"));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// 20 << 20 is 20,971,520 bytes, that is 20 MiB for each iteration.
BENCHMARK(BM_MediaEncrypt)->Arg(20 << 20)->Unit(benchmark::kMillisecond);

void BM_MediaDecrypt(benchmark::State& state) {
  const std::string plain(static_cast<size_t>(state.range(0)), 'x');
  const std::string key = randomBytes(kMediaKeySize);
  // Encrypted once outside the timed loop; each iteration then decrypts the same file, with both
  // hashes passed along.
  auto enc = *encryptMedia(plain, key, "WhatsApp Video Keys");
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        decryptMedia(enc.file, key, "WhatsApp Video Keys", enc.fileSha256, enc.fileEncSha256));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MediaDecrypt)->Arg(20 << 20)->Unit(benchmark::kMillisecond);

// 1000 messages from a peer, decrypted by the receiving device: its store in memory (arg 0) or
// e2ee.db (arg 1). Reported per message.
void BM_Receive1000(benchmark::State& state) {
  const bool onDisk = state.range(0) == 1;
  Device peer("200");
  // Declared before db, so it is destroyed after it: the directory outlives the store opened
  // inside it.
  test::TempDir tmp;
  std::shared_ptr<WAStore> db;
  std::shared_ptr<SignalDevice> me;
  // Built for both args, but used only when the store is in memory.
  Device memMe("100");
  PreKeyBundle myBundle;
  if (onDisk) {
    db = *sqliteStoreFactory()->open(tmp.path() / "e2ee.db", Logger(LogLevel::kError));
    (void)db->upgrade(Context::background());
    // An unchecked cast: it relies on the store from sqliteStoreFactory() making its devices as
    // SignalDevice.
    me = std::static_pointer_cast<SignalDevice>(*db->newDevice());
    // Set before saveDevice, so the saved device carries its address. Name and number match `to`
    // below, the address the peer encrypts for.
    me->address = {"100", 1, "msgr"};
    (void)db->saveDevice(Context::background(), me);
    myBundle = *publicBundle(*me->context, me->keys, 1, me->keys.preKeys.front().first);
  } else {
    myBundle = memMe.bundle();
  }
  // The peer starts one session, and every batch of messages continues it. The sending side stays
  // in memory for both args, so only the receiver's store differs.
  Session send(*peer.sc, *peer.store);
  const PeerAddress to{"100", 1};
  (void)send.startSession(to, myBundle);
  std::vector<Ciphertext> msgs;
  // Makes a thousand fresh ciphertexts for each iteration. A ratchet message decrypts only once,
  // so replaying the previous batch would fail.
  auto refill = [&] {
    msgs.clear();
    for (int i = 0; i < 1000; ++i)
      msgs.push_back(*send.encrypt(to, "tin nhắn số " + std::to_string(i)));
  };
  Session recv = onDisk ? Session(*me->context, *me->store) : Session(*memMe.sc, *memMe.store);
  for (auto _ : state) {
    // Encrypting the batch is the peer's work and is kept out of the receiver's time.
    state.PauseTiming();
    refill();
    state.ResumeTiming();
    for (const auto& m : msgs) {
      auto plain = recv.decrypt(peer.address, m);
      // Marks the run as failed with the error's text, so a broken session is not reported as a
      // fast one.
      if (!plain) state.SkipWithError(plain.error().text().c_str());
    }
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  if (db) db->close();
}
// The iteration count is fixed at three, so each arg decrypts 3 x 1000 messages, with a refill
// before each thousand.
BENCHMARK(BM_Receive1000)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

// A first message to 50 devices: 50 sessions started from bundles, then 50 encryptions.
void BM_FirstSendTo50Devices(benchmark::State& state) {
  // The receivers, named "300" to "349", and their bundles are made once and reused by every
  // iteration. They never decrypt anything here, so their own state does not change between
  // iterations.
  std::vector<std::unique_ptr<Device>> devices;
  std::vector<PreKeyBundle> bundles;
  for (int i = 0; i < 50; ++i) {
    devices.push_back(std::make_unique<Device>(std::to_string(300 + i), 1));
    bundles.push_back(devices.back()->bundle());
  }
  for (auto _ : state) {
    state.PauseTiming();
    // A new sender for each iteration, made off the clock: with the previous one's store the
    // sessions would already exist, and this would no longer be a first send.
    Device me("100");
    Session s(*me.sc, *me.store);
    state.ResumeTiming();
    // Each device gets its session and then its message before the next device's turn; both steps
    // are timed.
    for (size_t i = 0; i < devices.size(); ++i) {
      (void)s.startSession(devices[i]->address, bundles[i]);
      benchmark::DoNotOptimize(s.encrypt(devices[i]->address, "xin chào cả nhà"));
    }
  }
}
BENCHMARK(BM_FirstSendTo50Devices)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
