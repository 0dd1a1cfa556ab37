/*
 * Turns a scripted fault into what the client sees in place of, or beside, a route's normal
 * answer. playIGFault takes a matching fault from IGWorld, and its kind picks the branch that
 * writes to the exchange. The returned IGFaultPlay tells the route whether to stop or to carry on,
 * perhaps with an error to add. The control API checks kinds with igFaultKindKnown before storing
 * a fault, and the last branch here relies on that.
 */
#include "sandbox/server/ig_fault_play.h"

#include <chrono>

#include "sandbox/server/caller.h"
#include "sandbox/server/ig_world.h"
#include "sandbox/server/routes.h"
#include "sandbox/server/world.h"

namespace mx::sandbox {
namespace {

// Keep this list in step with the branches of playIGFault: a kind listed here without a branch
// there is answered as raw.
constexpr const char* kKinds[] = {"rate_limited", "http_status", "unauthorized", "logged_out",
                                  "checkpoint",   "challenge",   "suspended",    "consent",
                                  "slow",         "refuse",      "malformed",    "errors",
                                  "data_errors",  "raw"};

std::string messageOr(const IGFault& f, const char* def) {
  return f.message.empty() ? def : f.message;
}

}  // namespace

bool igFaultKindKnown(const std::string& kind) {
  for (const char* k : kKinds) {
    if (kind == k) return true;
  }
  return false;
}

IGFaultPlay playIGFault(IGWorld& ig, const std::string& op, int64_t user, http::Exchange& ex) {
  IGFaultPlay play;
  auto f = ig.takeFault(op, user);
  if (!f) return play;
  // Answered is the rule; only slow and data_errors set it back to false so that the route goes
  // on.
  play.answered = true;
  const std::string& k = f->kind;
  if (k == "slow") {
    // A sleep that reports false is answered with 503 and stays answered, so the route doesn't run
    // its work afterwards.
    if (!ig.world().sleepMs(f->delayMs, ex.request().ctx)) {
      answer(ex, 503, errorBody("error", "shutting down"));
      return play;
    }
    play.answered = false;
  } else if (k == "data_errors") {
    play.answered = false;
    play.addError = messageOr(*f, "a part of the answer failed");
  } else if (k == "rate_limited") {
    answer(ex, 429,
           {{"message", messageOr(*f, "Please wait a few minutes before you try again.")},
            {"status", "fail"}});
  } else if (k == "http_status") {
    ex.answer(static_cast<int>(f->code), "text/html",
              "<html><body>error " + std::to_string(f->code) + "</body></html>");
  } else if (k == "unauthorized" || k == "logged_out") {
    answer(ex, 401, errorBody(k, messageOr(*f, "login required")));
  } else if (k == "checkpoint" || k == "challenge" || k == "suspended" || k == "consent") {
    std::string url = f->url.empty() ? "https://www.instagram.com/challenge/sandbox/" : f->url;
    // A challenge goes out as kind "checkpoint" and only its message, "challenge_required", tells
    // it apart, just as IGWorld::authenticate does it. The temporary default text lives until the
    // whole call ends, and messageOr returns a copy.
    answer(ex, 400,
           errorBody(k == "challenge" ? "checkpoint" : k, messageOr(*f, (k + "_required").c_str()),
                     0, url));
  } else if (k == "refuse") {
    // Status line and headers, then a broken connection (a network error to the client).
    if (ex.startStream(200, "application/json")) ex.drop();
  } else if (k == "malformed") {
    // The JSON stops before the id's value, so the client gets status 200 with a body that can't
    // be parsed.
    ex.answer(200, "application/json", R"({"data":{"thread":{"id":)");
  } else if (k == "errors") {
    answer(ex, 200, {{"errors", {{{"message", messageOr(*f, "the request failed")}}}}});
  } else {  // raw
    // Code 0 means none was given; the body goes out exactly as scripted, valid JSON or not.
    ex.answer(f->code ? static_cast<int>(f->code) : 200, "application/json", f->body);
  }
  return play;
}

}  // namespace mx::sandbox
