// The API served in-process over real loopback: a Bridge on a temporary data directory with the
// given accounts, the route table (or a test's own), and the HTTP frame on a free port; the
// platform clients and the clock are the test's when given.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "host/api.h"
#include "host/bridge.h"
#include "host/api_server.h"
#include "tests/support/temp_dir.h"

namespace mx::test {

// An answer of the served API.
struct ApiAnswer {
  int status = 0;  // 0: nothing answered
  std::string contentType;
  std::string body;
  // The body as JSON; a discarded value when it is none.
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

using QueryParams = std::vector<std::pair<std::string, std::string>>;

class ServedApi {
 public:
  static constexpr const char* kKey = "secret";

  explicit ServedApi(const std::vector<std::string>& accounts,
                     std::vector<Route> routes = routeTable())
      : ServedApi(accounts, ClientFactories(), nullptr, std::move(routes)) {}
  // With the platform clients the accounts use and the clock their runs wait on (null: real).
  ServedApi(const std::vector<std::string>& accounts, ClientFactories clients, Clock* clock,
            std::vector<Route> routes = routeTable()) {
    for (const auto& id : accounts) std::filesystem::create_directories(tmp_.path() / "acc" / id);
    BridgeOptions o;
    o.dataDir = tmp_.path();
    o.key = kKey;
    o.clients = std::move(clients);
    o.clock = clock;
    bridge_ = Bridge::NewBridge(std::move(o), Logger(LogLevel::kDisabled));
    api_ = std::make_unique<Api>(*bridge_, std::move(routes));
    server_ = std::make_unique<ApiServer>(*api_, kKey, Logger(LogLevel::kDisabled));
    ok_ = server_->bind("0").ok();
    if (ok_) server_->start();
  }
  ~ServedApi() {
    if (ok_) server_->shutdown(std::chrono::seconds(5));
  }

  bool ok() const { return ok_; }
  int port() const { return server_->port(); }

  // One request with the key (another, or none when empty), on a connection of its own. Only
  // GET and POST (a JSON body) are asked.
  ApiAnswer call(const std::string& method, const std::string& path, const QueryParams& params,
                 const std::string& body, const std::string& key = kKey) const;
  // GET and POST with the key: the status and the body as JSON.
  std::pair<int, nlohmann::json> get(const std::string& path, const QueryParams& params = {}) const;
  std::pair<int, nlohmann::json> post(const std::string& path, const std::string& body) const;
  std::pair<int, nlohmann::json> post(const std::string& path, const nlohmann::json& body) const {
    return post(path, body.dump());
  }
  const std::filesystem::path& dataDir() const { return tmp_.path(); }
  Bridge& bridge() { return *bridge_; }
  ApiServer& server() { return *server_; }

 private:
  TempDir tmp_;
  std::unique_ptr<Bridge> bridge_;
  std::unique_ptr<Api> api_;
  std::unique_ptr<ApiServer> server_;
  bool ok_ = false;
};

}  // namespace mx::test
