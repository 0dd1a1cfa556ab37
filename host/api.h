// The HTTP control API: body decoding, account selection and routing over one route table.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace mx {

class Account;
class Bridge;

struct ApiAnswer {
  ApiAnswer() = default;
  ApiAnswer(int st, nlohmann::json b) : status(st), body(std::move(b)) {}

  int status = 200;
  nlohmann::json body;
  // The body already written as JSON text (dumpJSON's form); used instead of `body` when set.
  std::string text;
};

// An error answer: {"error": msg}.
ApiAnswer apiError(int status, std::string_view msg);

// A request as the routes see it.
struct ApiRequest {
  ContextPtr ctx;
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> query;
  nlohmann::json body = nlohmann::json::object();
  // Set by routing: the selected account was created for this request.
  bool accountCreated = false;

  // The first value of a query parameter, or "".
  std::string queryParam(const std::string& name) const;
};

// A body parameter as text: strings as they are, numbers in shortest decimal form, else "".
std::string str(const nlohmann::json& body, const std::string& key);

// Constant-time comparison of the presented key with the configured one.
bool keyMatches(std::string_view presented, std::string_view expected);

// Decodes a POST body read through the 2 MiB limit; anything but a JSON object is {}.
nlohmann::json decodeBody(std::string_view raw, bool overLimit);

// Which account a route acts on.
enum class Acts {
  kNone,          // none: the route lists accounts (/all, /mine)
  kAccount,       // the selected account, which must exist
  kAccountOrNew,  // the selected account, created when missing
};

// The answer a route gives when the selected account doesn't exist.
enum class WhenMissing {
  kNotFound,   // 404 "Không tìm thấy nick Messenger"
  kEmptyList,  // 200 []
  kLoggedOut,  // 200, the status record of an account that exists nowhere
  kOkNoCreds,  // 200 {"has_creds":false,"ok":true}
};

// acc is null for routes that act on no account.
using RouteHandler =
    std::function<ApiAnswer(Bridge& b, const ApiRequest& req, const std::shared_ptr<Account>& acc)>;

// One line of the route table.
struct Route {
  std::string_view method;  // "" matches every method
  std::string_view path;
  RouteHandler handler;
  Acts acts = Acts::kAccount;
  WhenMissing missing = WhenMissing::kNotFound;
  // Added to the request's context; zero: none beyond the connection's.
  std::chrono::milliseconds limit{0};
  // Never waits and takes no store lock: answered on the I/O thread. Every other route runs
  // as a task of its own.
  bool quick = false;
};

// The service's routes (host/routes.cpp).
const std::vector<Route>& routeTable();

class Api {
 public:
  explicit Api(Bridge& b, std::vector<Route> routes = routeTable());

  // The route for a method and path; null when none matches.
  const Route* find(std::string_view method, std::string_view path) const;
  // Routing after authentication and body decoding; `route` is find()'s answer.
  ApiAnswer handle(ApiRequest& req, const Route* route) const;
  ApiAnswer handle(ApiRequest& req) const { return handle(req, find(req.method, req.path)); }

 private:
  Bridge& b_;
  const std::vector<Route> routes_;
};

}  // namespace mx
