/*
 * Sends one HTTP request per call to the in-process server and flattens the result into an
 * ApiAnswer, which get() and post() reduce to a status and JSON.
 */
#include "tests/support/served_api.h"

#include <httplib.h>

namespace mx::test {

ApiAnswer ServedApi::call(const std::string& method, const std::string& path,
                          const QueryParams& params, const std::string& body,
                          const std::string& key) const {
  httplib::Client cli("127.0.0.1", port());
  cli.set_read_timeout(120, 0);  // a login may take its time
  httplib::Headers headers;
  if (!key.empty()) headers.emplace("X-Internal-Key", key);
  httplib::Params query(params.begin(), params.end());
  // The query goes into the path for POST because the body takes the request's content; any method
  // other than "POST" is sent as GET, without the body.
  httplib::Result r = method == "POST" ? cli.Post(httplib::append_query_params(path, query),
                                                  headers, body, "application/json")
                                       : cli.Get(path, query, headers);
  ApiAnswer a;
  // A transport failure keeps status 0, which get() and post() turn into a null JSON value instead
  // of parsing the empty body.
  if (!r) return a;
  a.status = r->status;
  a.contentType = r->get_header_value("Content-Type");
  a.body = r->body;
  return a;
}

std::pair<int, nlohmann::json> ServedApi::get(const std::string& path,
                                              const QueryParams& params) const {
  ApiAnswer a = call("GET", path, params, "");
  return {a.status, a.status ? a.json() : nlohmann::json()};
}

std::pair<int, nlohmann::json> ServedApi::post(const std::string& path,
                                               const std::string& body) const {
  ApiAnswer a = call("POST", path, {}, body);
  return {a.status, a.status ? a.json() : nlohmann::json()};
}

}  // namespace mx::test
