// HTTP routes of mxsandbox: the Messenger protocol and the control API (sandbox/PROTOCOL.md).
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace mx::sandbox {

class World;

struct RouteOptions {
  int pingMs = 2000;  // idle live streams get a ping frame this often
};

void installMessengerRoutes(httplib::Server& svr, World& w, RouteOptions opt);
void installControlRoutes(httplib::Server& svr, World& w);

// Answers `body` as compact JSON with the given status.
void answer(httplib::Response& res, int status, const nlohmann::json& body);

}  // namespace mx::sandbox
