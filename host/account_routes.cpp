#include "host/account_routes.h"

#include "account/account.h"
#include "host/bridge.h"

namespace mx {

ApiAnswer allRoute(Bridge& b, const ApiRequest&, const std::shared_ptr<Account>&) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& a : b.list()) {
    auto st = a->Status();
    out[a->ID] = {{"state", st["state"]}, {"name", st["me"]["name"]}, {"error", st["error"]}};
  }
  return {200, out};
}

ApiAnswer mineRoute(Bridge& b, const ApiRequest& req, const std::shared_ptr<Account>&) {
  nlohmann::json out = nlohmann::json::object();
  std::string uid = req.queryParam("uid");
  // A missing or malformed uid gives an empty object with status 200, just like a uid that has no
  // accounts.
  if (!validAccountId(uid)) return {200, out};
  std::string sub = uid + "_s";
  for (const auto& a : b.list()) {
    // The second test is a prefix match: uid "7" takes "7", "7_s" and "7_s2", but not "70" or
    // "7_x".
    if (a->ID == uid || a->ID.compare(0, sub.size(), sub) == 0) out[a->ID] = a->Status();
  }
  return {200, out};
}

// Getting here is the whole test, since ApiServer::serve refuses a wrong key before it looks up a
// route.
ApiAnswer keyRoute(Bridge&, const ApiRequest&, const std::shared_ptr<Account>&) {
  return {200, {{"ok", true}}};
}

ApiAnswer statusRoute(Bridge&, const ApiRequest&, const std::shared_ptr<Account>& a) {
  ApiAnswer r;
  r.text = a->StatusText();
  return r;
}

ApiAnswer pauseRoute(Bridge&, const ApiRequest&, const std::shared_ptr<Account>& a) {
  a->Pause();
  return {200, {{"ok", true}}};
}

ApiAnswer loginRoute(Bridge& b, const ApiRequest& req, const std::shared_ptr<Account>& a) {
  CookieTable cookies;
  if (auto it = req.body.find("cookies"); it != req.body.end()) cookies = ParseCookies(*it);
  if (cookies.empty()) {
    if (!a->HasSession()) {
      return apiError(
          400, b.mode().instagram
                   ? "Chưa có phiên đăng nhập, hãy dán cookie " + std::string(b.mode().webDomain())
                   : "Chưa có phiên đăng nhập, hãy đăng nhập " + std::string(b.mode().webDomain()));
    }
    a->Start();
    return {200, {{"ok", true}}};
  }
  MessengerUser who;
  if (auto in = a->Login(req.ctx, cookies, &who); !in) {
    // An account made for this login leaves no trace when the login fails, unless a login of
    // another request has meanwhile given it a session (decided under the account's run lock).
    if (req.accountCreated) b.purge(a, /*unlessLoggedIn=*/true);
    return apiError(400, in.error().text());
  }
  // Who this login proved, not the session now: a login racing it may have replaced that.
  nlohmann::json me = {{"avatar", who.avatarUrl},
                       {"id", who.id == 0 ? std::string() : std::to_string(who.id)},
                       {"name", who.name}};
  return {200, {{"ok", true}, {"me", std::move(me)}}};
}

ApiAnswer resumeRoute(Bridge&, const ApiRequest&, const std::shared_ptr<Account>& a) {
  bool has = a->Resume();
  return {200, {{"ok", true}, {"has_creds", has}}};
}

ApiAnswer logoutRoute(Bridge& b, const ApiRequest& req, const std::shared_ptr<Account>& a) {
  // A missing key, the text "true" or the number 1 all count as false and lead to a plain logout.
  auto flag = [&](const char* key) {
    auto it = req.body.find(key);
    return it != req.body.end() && it->is_boolean() && it->get<bool>();
  };
  if (flag("clear") || flag("purge")) {
    b.purge(a);
  } else {
    a->Logout();
  }
  return {200, {{"ok", true}}};
}

}  // namespace mx
