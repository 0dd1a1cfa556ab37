// HTTP routes of mxsandbox: the Messenger protocol and the control API (sandbox/PROTOCOL.md).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "base/http_server.h"
#include "base/tasks.h"

namespace mx::sandbox {

class World;
class LiveStreams;

using ExchangePtr = std::shared_ptr<http::Exchange>;

// Method and path to handler. A route that never waits answers on the I/O thread; one that
// may wait (a scripted slow answer, a long burst) runs as a task of its own, so no request
// or open stream holds up another.
class Router {
 public:
  enum class Runs { kInline, kAsTask };
  using Fn = std::function<void(const ExchangePtr&)>;

  void add(const std::string& method, const std::string& path, Runs runs, Fn fn);
  // Every path that starts with prefix.
  void addPrefix(const std::string& method, const std::string& prefix, Runs runs, Fn fn);
  // The server's handler; tasks run in `tasks`, which must outlive the server's requests.
  http::Handler handler(TaskGroup& tasks) const;

 private:
  struct Route {
    Runs runs;
    Fn fn;
  };
  std::map<std::pair<std::string, std::string>, Route> exact_;
  std::vector<std::pair<std::pair<std::string, std::string>, Route>> prefixes_;
};

void addMessengerRoutes(Router& r, World& w, LiveStreams& live);
void addControlRoutes(Router& r, World& w);
// The secure side's protocol routes and its control API.
void addSecureRoutes(Router& r, World& w, LiveStreams& live);
void addSecureControlRoutes(Router& r, World& w);
// The Instagram side's protocol routes (the CDN under /ig/cdn/ among them) and its control API.
class IGWorld;
void addIGRoutes(Router& r, IGWorld& ig, LiveStreams& live);
void addIGControlRoutes(Router& r, IGWorld& ig);

// A control route: parses the JSON body, runs fn, answers its result: 200, or 400 when it holds
// "error" (or fn throws).
using JsonHandler =
    std::function<nlohmann::json(const nlohmann::json& body, const http::Request& req)>;
Router::Fn jsonRoute(JsonHandler fn);
// The `user` query parameter: a user id, or 0 (every user) when absent.
int64_t userParam(const http::Request& req);

// Answers `body` as compact JSON with the given status.
void answer(http::Exchange& ex, int status, const nlohmann::json& body);

}  // namespace mx::sandbox
