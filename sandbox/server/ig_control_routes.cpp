// The Instagram side's control API: plays the other side, scripts sessions, streams and faults,
// and reads back what clients sent.
#include "sandbox/server/ig_fault_play.h"
#include "sandbox/server/ig_vars.h"
#include "sandbox/server/ig_world.h"
#include "sandbox/server/input.h"
#include "sandbox/server/routes.h"

namespace mx::sandbox {

// Each handler holds ig by reference, so ig must outlive the router. Handlers read their fields
// before calling ig, so a missing required field or a wrong type throws BadInput with the world
// still unchanged.
void addIGControlRoutes(Router& r, IGWorld& ig) {
  using Runs = Router::Runs;
  auto post = [&r](const char* path, JsonHandler fn) {
    r.add("POST", path, Runs::kInline, jsonRoute(std::move(fn)));
  };
  auto get = [&r](const char* path, JsonHandler fn) {
    r.add("GET", path, Runs::kInline, jsonRoute(std::move(fn)));
  };

  get("/control/ig/world", [&ig](const json&, const http::Request&) { return ig.describe(); });
  post("/control/ig/users", [&ig](const json& b, const http::Request&) { return ig.addUser(b); });
  post("/control/ig/threads",
       [&ig](const json& b, const http::Request&) { return ig.addThread(b); });
  // The id is taken out first and the whole body is passed on as well, since setSession reads
  // state, url and no_messaging_id itself.
  post("/control/ig/session",
       [&ig](const json& b, const http::Request&) { return ig.setSession(needId(b, "user"), b); });
  // With both flags absent only the csrf token changes. revoke_old has an effect only together
  // with sessionid, because rotateCookies clears the old sessions inside that branch.
  post("/control/ig/cookies", [&ig](const json& b, const http::Request&) {
    return ig.rotateCookies(needId(b, "user"), flagOr(b, "sessionid", false),
                            flagOr(b, "revoke_old", false));
  });

  post("/control/ig/messages",
       [&ig](const json& b, const http::Request&) { return ig.deliver(b); });
  // An absent or null reaction reaches react as empty text, while an absent thread or message
  // throws.
  post("/control/ig/reactions", [&ig](const json& b, const http::Request&) {
    return ig.react(varText(b, "thread", true), varText(b, "message", true), needId(b, "user"),
                    varText(b, "reaction"));
  });
  // text must be present but may be empty: varText's required flag refuses only absent and null
  // fields.
  post("/control/ig/edit", [&ig](const json& b, const http::Request&) {
    return ig.edit(varText(b, "thread", true), varText(b, "message", true),
                   varText(b, "text", true));
  });
  post("/control/ig/unsend", [&ig](const json& b, const http::Request&) {
    return ig.unsendItem(varText(b, "thread", true), varText(b, "message", true));
  });
  post("/control/ig/rename", [&ig](const json& b, const http::Request&) {
    return ig.rename(varText(b, "thread", true), varText(b, "title", true));
  });
  post("/control/ig/read", [&ig](const json& b, const http::Request&) {
    return ig.readBy(varText(b, "thread", true), needId(b, "user"),
                     nonNegativeOr(b, "watermark_ms", 0));
  });

  post("/control/ig/updates",
       [&ig](const json& b, const http::Request&) { return ig.pushUpdate(needId(b, "user"), b); });
  post("/control/ig/live/resnapshot", [&ig](const json& b, const http::Request&) {
    return ig.pushEvent(needId(b, "user"), {{"type", "resnapshot"}});
  });
  // kind is required; message and url turn into empty text when absent, so the event's error
  // carries all three keys in any case.
  post("/control/ig/live/auth_error", [&ig](const json& b, const http::Request&) {
    json error = {{"kind", varText(b, "kind", true)},
                  {"message", varText(b, "message")},
                  {"url", varText(b, "url")}};
    return ig.pushEvent(needId(b, "user"), {{"type", "auth_error"}, {"error", error}});
  });
  post("/control/ig/live/disconnect", [&ig](const json& b, const http::Request&) {
    return ig.disconnect(needId(b, "user"), varText(b, "reason", true));
  });
  post("/control/ig/live/raw", [&ig](const json& b, const http::Request&) {
    return ig.pushRaw(needId(b, "user"), varText(b, "line", true));
  });
  get("/control/ig/live", [&ig](const json&, const http::Request& req) {
    return json{{"count", ig.liveCount(userParam(req))}};
  });

  // The fault is built and checked in a local record and handed over last, so a refused body
  // leaves no half-made fault behind.
  post("/control/ig/faults", [&ig](const json& b, const http::Request&) -> json {
    IGFault f;
    f.op = varText(b, "op", true);
    f.kind = varText(b, "kind", true);
    // The required flag lets empty text through, so an empty op needs its own check.
    if (f.op.empty()) return {{"error", "\"op\" must name an operation"}};
    // playIGFault treats whatever kind its other branches don't name as raw, so an unknown kind
    // has to be stopped here.
    if (!igFaultKindKnown(f.kind)) return {{"error", "unknown kind \"" + f.kind + "\""}};
    f.code = intOr(b, "code", 0);
    // An absent code reads as 0 and fails this test, so http_status needs an explicit one: 503
    // passes, 200 and 600 are refused.
    if (f.kind == "http_status" && (f.code < 400 || f.code > 599)) {
      return {{"error", "http_status needs a code from 400 to 599"}};
    }
    // Code 0 stands for "not given" and is let through; playIGFault then answers 200. A given code
    // of 150 is refused.
    if (f.kind == "raw" && f.code != 0 && (f.code < 200 || f.code > 599)) {
      return {{"error", "a raw answer's code must be from 200 to 599"}};
    }
    f.url = varText(b, "url");
    f.message = varText(b, "message");
    f.body = varText(b, "body");
    // Only a slow fault uses the delay; the other kinds carry it unused.
    f.delayMs = nonNegativeOr(b, "delay_ms", 0);
    // 0, the value for an absent user, lets the fault hit any caller.
    f.user = optionalId(b, "user");
    // The range of 1 to 1,000,000 makes the cast to int lossless, and a fault with no count plays
    // once.
    f.count = static_cast<int>(varCount(b, "count", 1, 1, 1'000'000));
    ig.addFault(std::move(f));
    return {{"ok", true}};
  });
  // The helpers above cover only POST and GET, so the DELETE routes register directly and write
  // their own answer.
  r.add("DELETE", "/control/ig/faults", Runs::kInline, [&ig](const ExchangePtr& ex) {
    ig.clearFaults();
    answer(*ex, 200, {{"ok", true}});
  });

  get("/control/ig/calls", [&ig](const json&, const http::Request& req) {
    return json{{"calls", ig.calls(userParam(req), std::string(req.queryParam("doc")))}};
  });
  get("/control/ig/uploads", [&ig](const json&, const http::Request& req) {
    return json{{"uploads", ig.uploads(userParam(req))}};
  });
  r.add("DELETE", "/control/ig/records", Runs::kInline, [&ig](const ExchangePtr& ex) {
    ig.clearRecords();
    answer(*ex, 200, {{"ok", true}});
  });
}

}  // namespace mx::sandbox
