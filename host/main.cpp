// mxbridge: the process entry. Start-up, serving, and the orderly shutdown.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/log.h"
#include "base/memory.h"
#include "base/process.h"
#include "clients/e2ee/sqlite_store.h"
#include "clients/sandbox/ig_client.h"
#include "clients/sandbox/sandbox_messenger.h"
#include "host/api.h"
#include "host/api_server.h"
#include "host/bridge.h"
#include "host/config.h"
#include "host/media_prune.h"
#include "host/resolver_setup.h"

int main(int argc, char** argv) {
  using namespace mx;
  // Before any thread exists, so only the stop watcher receives the stop signals.
  blockStopSignals();
  mapLargeBlocksSeparately();
  useBinaryStdio();
  if (argc > 1 && std::string(argv[1]) == "--version") {
    std::fprintf(stderr, "%s\n", std::string(kVersion).c_str());
    return 0;
  }

  Config cfg = readConfig(processEnv);
  // Stop requests count from here on: loading the accounts ends early when one arrives.
  const ContextPtr stop = Context::background();
  StopWatcher stopWatcher(stop, cfg.exitOnStdinEof);
  setupDns(processEnv("DNS_SERVERS"));
  Logger log(cfg.logLevel);
  setProcessLogger(log);
  if (uint64_t files = raiseOpenFileLimit(); files != 0) {
    log.debug("Giới hạn tệp mở", {{"max", files}});
  }
  if (cfg.internalKey.empty()) {
    log.fatal("Thiếu INTERNAL_KEY");
    return 1;
  }
  pruneMediaCache(cfg.dataDir, std::chrono::hours(24 * 7));

  BridgeOptions opts;
  opts.dataDir = cfg.dataDir;
  opts.key = cfg.internalKey;
  opts.eventURL = cfg.eventURL;
  opts.mode.instagram = cfg.instagram;
  opts.mode.igMedia = cfg.igMedia;
  const std::string serviceURL = cfg.serviceURL.empty() ? kDefaultServiceUrl : cfg.serviceURL;
  if (cfg.instagram) {
    // Instagram has no secure side: no key store is ever opened there.
    opts.clients.instagram = makeSandboxInstagramFactory(serviceURL);
  } else {
    opts.clients.messenger = makeSandboxMessengerFactory(serviceURL);
    opts.clients.e2ee = e2ee::sqliteStoreFactory();
  }
  opts.stop = stop;
  auto bridge = Bridge::NewBridge(std::move(opts), log);
  if (stop->done()) {
    log.info("Đang tắt…");  // before serving: nothing was started, nothing changed
    return 0;
  }

  Api api(*bridge);
  ApiServer server(api, cfg.internalKey, log);
  std::string addr = "127.0.0.1:" + cfg.port;
  if (auto st = server.bind(cfg.port); !st) {
    log.fatal("Không mở được cổng", {{"err", st.error().text()}, {"addr", addr}});
    return 1;
  }
  server.start();
  log.info("Messenger bridge đang chạy", {{"addr", addr}, {"version", std::string(kVersion)}});
  bridge->StartAll();

  stop->wait();

  log.info("Đang tắt…");
  bool drained = server.shutdown(std::chrono::seconds(5));
  bridge->StopAll();
  if (!drained) {
    // A route still running after its context was cancelled must not keep the process alive
    // (the server waits for its answer when destroyed): every store is saved, and queued events
    // are dropped anyway.
    std::_Exit(0);
  }
  return 0;
}
