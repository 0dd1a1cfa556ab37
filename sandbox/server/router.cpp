/*
 * Matches a request to a handler by method and path and runs it on the calling thread or as a
 * task. The closure from handler() searches the router's own tables without a lock, so routes must
 * be added before the server starts, and the router must outlive it.
 */
#include <exception>

#include "sandbox/server/routes.h"

namespace mx::sandbox {

void Router::add(const std::string& method, const std::string& path, Runs runs, Fn fn) {
  // Adding the same method and path again replaces the earlier route.
  exact_[{method, path}] = Route{runs, std::move(fn)};
}

void Router::addPrefix(const std::string& method, const std::string& prefix, Runs runs, Fn fn) {
  prefixes_.push_back({{method, prefix}, Route{runs, std::move(fn)}});
}

http::Handler Router::handler(TaskGroup& tasks) const {
  return [this, &tasks](ExchangePtr ex) {
    const http::Request& req = ex->request();
    const Route* route = nullptr;
    if (auto it = exact_.find({req.method, req.path}); it != exact_.end()) route = &it->second;
    // Reached without an exact match, this takes the first matching prefix in the order added, not
    // the longest.
    for (const auto& [key, r] : prefixes_) {
      if (route) break;
      if (key.first == req.method && req.path.rfind(key.second, 0) == 0) route = &r;
    }
    if (!route) return answer(*ex, 404, {{"error", "no route for " + req.method + " " + req.path}});
    if (req.bodyCut) return answer(*ex, 413, {{"error", "request body too large"}});
    // Holds its own copies of the function and the exchange, so a task can run after this call
    // returns.
    auto run = [fn = route->fn, ex] {
      try {
        fn(ex);
      } catch (const std::exception& e) {
        answer(*ex, 500, {{"error", std::string("internal error: ") + e.what()}});
      }
    };
    if (route->runs == Runs::kInline) return run();
    tasks.spawn(std::move(run));
  };
}

void answer(http::Exchange& ex, int status, const nlohmann::json& body) {
  // Invalid UTF-8 is replaced in the output; by default dump() would throw on it.
  ex.answer(status, "application/json",
            body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace mx::sandbox
