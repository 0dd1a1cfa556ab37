// The HTTP control API: authentication, body decoding, account selection and routing.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace mx {

class Account;
class Bridge;

struct ApiAnswer {
  int status = 200;
  nlohmann::json body;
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

  // The first value of a query parameter, or "".
  std::string queryParam(const std::string& name) const;
};

// A body parameter as text: strings as they are, numbers in shortest decimal form, else "".
std::string str(const nlohmann::json& body, const std::string& key);

// Constant-time comparison of the presented key with the configured one.
bool keyMatches(std::string_view presented, std::string_view expected);

// Decodes a POST body read through the 2 MiB limit; anything but a JSON object is {}.
nlohmann::json decodeBody(std::string_view raw, bool overLimit);

class Api {
 public:
  using Route = std::function<ApiAnswer(const ApiRequest&, const std::shared_ptr<Account>&)>;

  explicit Api(Bridge& b);

  // Routing after authentication and body decoding.
  ApiAnswer handle(const ApiRequest& req);

 private:
  ApiAnswer all();
  ApiAnswer mine(const ApiRequest& req);

  Bridge& b_;
  // "METHOD /path" -> route acting on the selected account.
  std::map<std::string, Route> routes_;
};

}  // namespace mx
