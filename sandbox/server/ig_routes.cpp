// The Instagram protocol side of mxsandbox: inbox, GraphQL queries and mutations, uploads, the
// live stream and the media CDN; each plays its scripted faults first.
#include "sandbox/server/caller.h"
#include "sandbox/server/ig_cdn.h"
#include "sandbox/server/ig_fault_play.h"
#include "sandbox/server/ig_world.h"
#include "sandbox/server/input.h"
#include "sandbox/server/live_streams.h"
#include "sandbox/server/routes.h"
#include "sandbox/server/world.h"

namespace mx::sandbox {
namespace {

// The id the cookie claims, not yet checked against a session; it serves only to match faults
// scripted for one user. A missing or unreadable cookie gives 0.
int64_t claimedUser(const Caller& c) {
  auto it = c.cookies.find("ds_user_id");
  return it == c.cookies.end() ? 0 : parseInt64(it->second).value_or(0);
}

// Runs fn(user, caller) for a logged-in caller and answers its JSON with the caller's renewed
// cookies; answers faults, refused sessions and bad input (400) itself.
template <class F>
void igAuthed(IGWorld& ig, const std::string& op, http::Exchange& ex, F fn) {
  Caller c = callerOf(ex.request());
  // Faults play before the session check, so a scripted answer reaches even callers whose cookies
  // would be refused.
  auto play = playIGFault(ig, op, claimedUser(c), ex);
  if (play.answered) return;
  auto auth = ig.authenticate(c.cookies);
  if (!auth.error.is_null()) {
    answer(ex, auth.status, {{"error", auth.error}});
    return;
  }
  json out;
  try {
    // fn must give a JSON object, since set_cookies and errors are added to it by key below.
    // Anything it throws as a std::exception, BadInput included, becomes a 400 with its text.
    out = fn(auth.user, c);
  } catch (const std::exception& e) {
    answer(ex, 400, errorBody("bad_request", e.what()));
    return;
  }
  // Compared after fn has run, so the client gets the cookies as they stand at that moment; the
  // key is left out when nothing differs.
  if (json renewed = ig.cookieUpdates(auth.user, c.cookies); !renewed.empty()) {
    out["set_cookies"] = std::move(renewed);
  }
  // A data_errors fault ends here: the normal answer goes out with status 200 and the error beside
  // it.
  if (!play.addError.empty()) out["errors"] = {{{"message", play.addError}}};
  answer(ex, 200, out);
}

}  // namespace

void addIGRoutes(Router& r, IGWorld& ig, LiveStreams& live) {
  using Runs = Router::Runs;
  r.add("POST", "/ig/inbox", Runs::kAsTask, [&ig](const ExchangePtr& ex) {
    igAuthed(ig, "inbox", *ex, [&](int64_t user, const Caller&) { return ig.inbox(user); });
  });

  r.add("POST", "/ig/graphql", Runs::kAsTask, [&ig](const ExchangePtr& ex) {
    json body = parseJsonBody(ex->request().body);
    auto doc = body.is_object() ? body.find("doc") : body.end();
    if (!body.is_object() || doc == body.end() || !doc->is_string()) {
      answer(*ex, 400,
             errorBody("bad_request", "the body must be {\"doc\":name,\"variables\":{}}"));
      return;
    }
    const std::string name = doc->get<std::string>();
    json vars = body.value("variables", json::object());
    if (!vars.is_object()) {
      answer(*ex, 400, errorBody("bad_request", "\"variables\" must be an object"));
      return;
    }
    igAuthed(ig, name, *ex, [&](int64_t user, const Caller& c) {
      return ig.graphql(user, c.clientId, name, vars);
    });
  });

  r.add("POST", "/ig/upload", Runs::kAsTask, [&ig](const ExchangePtr& ex) {
    igAuthed(ig, "upload", *ex, [&](int64_t user, const Caller&) {
      const http::Request& req = ex->request();
      std::string name(req.queryParam("name")), mime(req.queryParam("mime"));
      auto key = parseInt64(req.queryParam("thread_key"));
      if (!key || *key <= 0) throw BadInput("thread_key must be a thread key");
      if (name.empty() || mime.empty()) throw BadInput("upload needs name and mime parameters");
      if (req.body.empty()) throw BadInput("empty upload");
      return ig.upload(user, *key, name, mime, req.body);
    });
  });

  // The NDJSON stream: this task only opens it; LiveStreams writes it from then on.
  r.add("GET", "/ig/live", Runs::kAsTask, [&ig, &live](const ExchangePtr& ex) {
    Caller c = callerOf(ex->request());
    if (playIGFault(ig, "live", claimedUser(c), *ex).answered) return;
    auto auth = ig.authenticate(c.cookies);
    if (!auth.error.is_null()) {
      // The gateway refuses a session it doesn't accept as unauthorized, whatever the reason.
      json e = auth.error;
      if (e.value("kind", "") == "logged_out") e["kind"] = "unauthorized";
      answer(*ex, auth.status, {{"error", e}});
      return;
    }
    json refusal;
    auto conn = ig.openLive(auth.user, c.clientId, refusal);
    if (!conn) {
      answer(*ex, 200, {{"error", refusal}});
      return;
    }
    if (!ex->startStream(200, "application/x-ndjson")) {
      ig.world().closeLive(conn);
      return;
    }
    live.add(std::move(conn), ex);
  });

  r.addPrefix("GET", "/ig/cdn/", Runs::kAsTask, [](const ExchangePtr& ex) {
    constexpr std::string_view kRoot = "/ig/cdn";
    std::string path = ex->request().path;
    serveIGCdn(ex, std::string_view(path).substr(kRoot.size()), std::string(kRoot));
  });
}

}  // namespace mx::sandbox
