// End-to-end harness: runs mxsandbox and mxbridge as child processes on free loopback ports
// with a temporary DATA_DIR and an event sink, waits until they answer, and stops them with a
// stop request (see ChildProcess::requestStop), collecting exit code and standard error.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/child_process.h"
#include "base/net.h"
#include "tests/support/event_sink.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace mx::test {

// Ends a child: a stop request, then up to `grace` for it to exit, then kill. Returns the exit
// code (on POSIX 128 + the signal number when a signal ended it).
int stopProcess(ChildProcess& p, std::chrono::milliseconds grace = std::chrono::seconds(10));
bool running(ChildProcess& p);

// A minimal HTTP answer.
struct HttpAnswer {
  int status = 0;  // 0: no answer
  std::string body;
  nlohmann::json json() const;  // discarded value when the body is no JSON
};

HttpAnswer httpCall(int port, const std::string& method, const std::string& path,
                    const std::string& body = {},
                    const std::map<std::string, std::string>& headers = {});

// mxsandbox on a free port.
class SandboxProcess {
 public:
  // Starts it (seeded with `seed`, "demo" or "none") and waits until it answers; check ok().
  explicit SandboxProcess(const std::string& seed = "demo", std::vector<std::string> extra = {});
  bool ok() const { return ok_; }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  ChildProcess& process() { return *proc_; }

  // Control API calls; the answer's JSON (discarded value on failure) and status.
  HttpAnswer control(const std::string& method, const std::string& path,
                     const nlohmann::json& body = nullptr) const;

  // A new user who can log in, with cookies, and a one-to-one thread with a new peer.
  struct Account {
    int64_t user = 0;
    int64_t peer = 0;
    int64_t thread = 0;
    std::map<std::string, std::string> cookies;
  };
  Account newAccount(const std::string& name = "Người Thử");

 private:
  int port_ = 0;
  bool ok_ = false;
  std::unique_ptr<ChildProcess> proc_;
};

// mxbridge on a free port, talking to a sandbox and posting events to a sink.
class BridgeProcess {
 public:
  BridgeProcess(const SandboxProcess& sandbox, const EventSink& sink,
                std::map<std::string, std::string> extraEnv = {},
                std::string key = "test-internal-key");
  // The sink must outlive it: what the sink received is recorded for the API check here.
  ~BridgeProcess();
  BridgeProcess(const BridgeProcess&) = delete;
  BridgeProcess& operator=(const BridgeProcess&) = delete;
  bool ok() const { return ok_; }
  int port() const { return port_; }
  const std::string& key() const { return key_; }
  const std::filesystem::path& dataDir() const { return data_.path(); }
  ChildProcess& process() { return *proc_; }
  // A request with the X-Internal-Key header.
  HttpAnswer call(const std::string& method, const std::string& path,
                  const std::string& body = {}) const;
  // Stops it with a stop request, runs whileStopped, and starts it again on the same data directory
  // (on a new port); returns the old process's exit code. Check ok() afterwards.
  int restart(const std::function<void()>& whileStopped = {});

 private:
  void start();

  const EventSink& sink_;
  std::map<std::string, std::string> env_;
  std::string key_;
  int port_ = 0;
  bool ok_ = false;
  TempDir data_;
  std::unique_ptr<ChildProcess> proc_;
};

}  // namespace mx::test
