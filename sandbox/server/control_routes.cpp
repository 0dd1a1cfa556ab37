// The control API: scripts the other side of the world, injects faults, reads back records.
#include <set>

#include "sandbox/server/input.h"
#include "sandbox/server/routes.h"
#include "sandbox/server/world.h"

namespace mx::sandbox {
namespace {}  // namespace

// Turns a handler over a JSON object into a route. An empty body reaches fn as {}, and a body that
// doesn't parse or isn't an object is answered 400 without calling fn. A handler can refuse in two
// ways, both ending in 400: by returning an object with an "error" key, or by throwing, as the
// field readers below do. A successful reply must therefore never carry a top-level "error" key.
Router::Fn jsonRoute(JsonHandler fn) {
  return [fn = std::move(fn)](const ExchangePtr& ex) {
    const http::Request& req = ex->request();
    json body = json::object();
    // The empty body is let through so that a missing field is reported by the handler, by name,
    // and not as a parse failure.
    if (!req.body.empty()) {
      body = parseJsonBody(req.body);
      if (body.is_discarded() || !body.is_object()) {
        answer(*ex, 400, {{"error", "body is not a JSON object"}});
        return;
      }
    }
    // Only the handler runs under this try: anything it throws that derives from std::exception
    // becomes a 400 with its text after "bad request: ".
    try {
      json out = fn(body, req);
      answer(*ex, out.contains("error") ? 400 : 200, out);
    } catch (const std::exception& e) {
      answer(*ex, 400, {{"error", std::string("bad request: ") + e.what()}});
    }
  };
}

namespace {

// An absent key, null and a non-string value all throw; an empty string passes, so a caller that
// can't take "" has to check for it.
std::string needText(const json& b, const char* key) {
  auto it = b.find(key);
  if (it == b.end() || !it->is_string()) {
    throw std::invalid_argument(std::string("\"") + key + "\" must be a string");
  }
  return it->get<std::string>();
}

// Null counts as absent, while "" is a given value. The contains test has to come first, because
// operator[] on a const json object requires the key to exist.
std::optional<std::string> optionalText(const json& b, const char* key) {
  if (!b.contains(key) || b[key].is_null()) return std::nullopt;
  return needText(b, key);
}

}  // namespace

// No user parameter gives 0, the same as an explicit user=0; user=-1 and user=abc throw BadInput.
// The GET handlers that call this aren't wrapped by jsonRoute, so they need a try of their own.
int64_t userParam(const http::Request& req) {
  if (!req.query.count("user")) return 0;
  auto id = parseInt64(req.queryParam("user"));
  if (!id || *id < 0) throw BadInput("user must be a user id");
  return *id;
}

namespace {

// A cookie value the control API is asked to set; "" when absent.
std::string cookieValue(const json& b, const char* key, const char* def) {
  // An absent key gives def, which then passes through the same check; a key holding anything but
  // a string makes value() throw, which jsonRoute answers as 400.
  std::string v = b.value(key, def);
  if (!isCookieValue(v)) {
    throw BadInput(std::string("\"") + key +
                   "\" is no cookie value: spaces, quotes, commas, semicolons, backslashes and "
                   "control characters are not allowed");
  }
  return v;
}

// The participants of a new thread: at least two different known-looking ids.
std::vector<int64_t> participantsOf(const json& b) {
  // Throws for a missing list, a non-integer, an id of 0 or below, or a repeated id: [5, 7, 5]
  // fails with "participant 5 is listed twice". A list of none or one gets through, so the minimum
  // of two is left to the caller. The order given is kept in ids; seen only finds repeats.
  auto it = b.find("participants");
  if (it == b.end() || !it->is_array()) throw BadInput("\"participants\" must be a list of ids");
  std::vector<int64_t> ids;
  std::set<int64_t> seen;
  for (const auto& v : *it) {
    auto id = exactInt64(v);
    if (!id || *id <= 0) throw BadInput("every participant must be a positive integer id");
    if (!seen.insert(*id).second) {
      throw BadInput("participant " + std::to_string(*id) + " is listed twice");
    }
    ids.push_back(*id);
  }
  return ids;
}

// Joins the cookies as a Cookie request header writes them: a=1 and b=2 become "a=1; b=2". Someone
// without cookies gives "".
std::string cookieHeader(const Person& p) {
  std::string h;
  for (const auto& [k, v] : p.cookies) h += (h.empty() ? "" : "; ") + k + "=" + v;
  return h;
}

}  // namespace

// Handlers that use the world capture w by reference, so it must outlive the router. Checks are
// split: field shapes are tested here before the world is called, while unknown ids and similar
// conflicts are reported by the World call's result, either as an error object passed straight on
// or as 0 or false turned into one here.
void addControlRoutes(Router& r, World& w) {
  using Runs = Router::Runs;
  r.add("GET", "/control/health", Runs::kInline, [](const ExchangePtr& ex) {
    answer(*ex, 200, {{"ok", true}});
  });
  r.add("GET", "/control/world", Runs::kInline,
        [&w](const ExchangePtr& ex) { answer(*ex, 200, w.describe()); });

  r.add("POST", "/control/users", Runs::kInline,
        jsonRoute([&w](const json& b, const http::Request&) -> json {
          Person p;
          p.id = optionalId(b, "id");
          p.name = needText(b, "name");
          p.avatar = b.value("avatar", "");
          auto platform = parsePlatform(b.value("platform", "messenger"));
          if (!platform) return {{"error", "platform must be messenger or facebook"}};
          p.platform = *platform;
          // With "login": false the person gets no cookies at all, so the xs step further down is
          // skipped and the reply's cookie text has none of these three.
          if (b.value("login", true)) {
            p.cookies["xs"] = cookieValue(b, "xs", "");
            p.cookies["datr"] = cookieValue(b, "datr", "sandbox-datr");
            p.cookies["c_user"] = "";
          }
          int64_t id = w.addPerson(p);
          if (id == 0) return {{"error", "user exists"}};
          // An xs left out or empty is made up only after addPerson, since its text contains the
          // id that call returned: id 7 gets "xs-7-sandbox". The count test keeps operator[] from
          // inserting an xs for a person without login.
          if (p.cookies.count("xs") && p.cookies["xs"].empty()) {
            w.rotateXs(id, "xs-" + std::to_string(id) + "-sandbox", true);
          }
          // Read back from the world because p is the local record: a rotated xs is never written
          // into it.
          auto stored = w.person(id);
          return {{"id", id}, {"cookies", cookieHeader(*stored)}};
        }));

  r.add("POST", "/control/contacts", Runs::kInline,
        jsonRoute([&w](const json& b, const http::Request&) -> json {
          if (!w.addContact(needId(b, "user"), needId(b, "contact"))) {
            return {{"error", "unknown user or contact"}};
          }
          return {{"ok", true}};
        }));

  r.add("POST", "/control/profile", Runs::kInline,
        jsonRoute([&w](const json& b, const http::Request&) -> json {
          int64_t user = needId(b, "user");
          // Each field is independent: one that is absent or null goes on as nullopt, and at least
          // one of the two has to be given. An empty string counts as given.
          auto name = optionalText(b, "name"), avatar = optionalText(b, "avatar");
          if (!name && !avatar) return {{"error", "give \"name\" or \"avatar\""}};
          return w.updateProfile(user, name, avatar);
        }));

  r.add("POST", "/control/threads", Runs::kInline,
        jsonRoute([&w](const json& b, const http::Request&) -> json {
          Thread t;
          t.key = optionalId(b, "key");
          t.type = intOr(b, "type", 1);
          t.name = b.value("name", "");
          t.picture = b.value("picture", "");
          t.folder = b.value("folder", "inbox");
          t.participants = participantsOf(b);
          // Checked before t is moved into addThread, as its participants can't be relied on
          // afterwards.
          if (t.participants.size() < 2) return {{"error", "a thread needs two participants"}};
          int64_t key = w.addThread(std::move(t));
          if (key == 0) return {{"error", "unknown participant or thread key in use"}};
          return {{"key", key}};
        }));

  r.add("POST", "/control/messages", Runs::kInline,
        jsonRoute([&w](const json& b, const http::Request&) {
          // These three calls are made only for their checks and their results are dropped:
          // deliver gets the whole body, including optional fields not named here. Removing them
          // would let malformed ids or a negative timestamp reach the world.
          needId(b, "thread");
          needId(b, "from");
          nonNegativeOr(b, "timestamp_ms", 0);
          return w.deliver(b);
        }));
  // Many messages at once, for load measurements: text " #i" appended, i from 0.
  r.add("POST", "/control/messages/burst", Runs::kAsTask,
        jsonRoute([&w](const json& b, const http::Request&) -> json {
          // Runs as a task, unlike the other routes here, because one request may make up to a
          // million deliveries.
          int64_t count = needInt(b, "count");
          if (count < 1 || count > 1'000'000) return {{"error", "count out of range"}};
          json desc = {{"thread", needId(b, "thread")}, {"from", needId(b, "from")}};
          std::string text = b.value("text", "burst");
          for (int64_t i = 0; i < count; ++i) {
            // One description is reused and only its text changes: a count of 3 with the default
            // text sends "burst #0", "burst #1" and "burst #2".
            desc["text"] = text + " #" + std::to_string(i);
            json out = w.deliver(desc);
            // The first refusal ends the burst and becomes the answer; messages delivered before
            // it are not taken back.
            if (out.contains("error")) return out;
          }
          return {{"ok", true}};
        }));
  r.add("POST", "/control/reactions", Runs::kInline,
        jsonRoute([&w](const json& b, const http::Request&) {
          return w.react(needId(b, "thread"), needText(b, "message"), needId(b, "user"),
                         b.value("reaction", ""));
        }));
  r.add("POST", "/control/edit", Runs::kInline,
        jsonRoute([&w](const json& b, const http::Request&) {
          return w.edit(needId(b, "thread"), needText(b, "message"), needText(b, "text"));
        }));
  r.add("POST", "/control/unsend", Runs::kInline,
        jsonRoute([&w](const json& b, const http::Request&) {
          // The same World call as delete_message below; only the last argument, true here and
          // false there, tells the two apart.
          return w.removeMessage(needId(b, "thread"), needText(b, "message"), true);
        }));
  r.add("POST", "/control/delete_message", Runs::kInline,
        jsonRoute([&w](const json& b, const http::Request&) {
          return w.removeMessage(needId(b, "thread"), needText(b, "message"), false);
        }));
  r.add("POST", "/control/read", Runs::kInline,
        jsonRoute([&w](const json& b, const http::Request&) {
          // Without watermark_ms the call gets 0, and without v2 it gets false; a negative
          // watermark is refused.
          return w.markRead(needId(b, "thread"), needId(b, "user"),
                            nonNegativeOr(b, "watermark_ms", 0), flagOr(b, "v2", false));
        }));
  r.add("POST", "/control/rename", Runs::kInline,
        jsonRoute([&w](const json& b, const http::Request&) {
          return w.rename(needId(b, "thread"), needText(b, "name"));
        }));
  r.add("POST", "/control/delete_thread", Runs::kInline,
        jsonRoute([&w](const json& b, const http::Request&) {
          return w.deleteThread(needId(b, "thread"), optionalId(b, "user"));
        }));
  r.add("POST", "/control/hybrid", Runs::kInline,
        jsonRoute([&w](const json& b, const http::Request&) {
          return w.mapSecure(needId(b, "thread"), optionalId(b, "secure_id"),
                             b.value("group", false));
        }));

  r.add("POST", "/control/faults", Runs::kInline,
        jsonRoute([&w](const json& b, const http::Request&) -> json {
          Fault f;
          // Both names are resolved before anything is stored, and addFault comes last, so a
          // refused request leaves no partly filled fault behind.
          std::string op = needText(b, "op"), kind = needText(b, "kind");
          auto faultOp = parseFaultOp(op);
          auto faultKind = parseFaultKind(kind);
          if (!faultOp) return {{"error", "unknown op \"" + op + "\""}};
          if (!faultKind) return {{"error", "unknown kind \"" + kind + "\""}};
          f.op = *faultOp;
          f.kind = *faultKind;
          f.code = intOr(b, "code", 0);
          // The code defaults to 0, so an http_status fault must state one: leaving it out is
          // refused just as 200 or 600 is. Other kinds take their code unchecked.
          if (f.kind == FaultKind::kHttpStatus && (f.code < 400 || f.code > 599)) {
            return {{"error", "http_status needs a code from 400 to 599"}};
          }
          f.url = b.value("url", "");
          f.message = b.value("message", "");
          f.delayMs = nonNegativeOr(b, "delay_ms", 0);
          f.user = optionalId(b, "user");
          int64_t count = intOr(b, "count", 1);
          // The range is tested on the 64-bit value before it is narrowed to int, so an oversized
          // count is refused and can't wrap into a small one.
          if (count < 1 || count > 1'000'000) return {{"error", "count must be from 1 to 1000000"}};
          f.count = static_cast<int>(count);
          w.addFault(f);
          return {{"ok", true}};
        }));
  r.add("DELETE", "/control/faults", Runs::kInline, [&w](const ExchangePtr& ex) {
    w.clearFaults();
    answer(*ex, 200, {{"ok", true}});
  });

  r.add("POST", "/control/live/drop", Runs::kInline,
        jsonRoute([&w](const json& b, const http::Request&) -> json {
          // The default applies only when "error" is absent. A given value of any JSON type is
          // returned as it is, so null or a plain string gets as far as the object test and is
          // refused there.
          json err = b.value("error", json{{"kind", "error"},
                                           {"message", "live connection ended by the service"}});
          if (!err.is_object() || !err.contains("kind")) {
            return {{"error", "\"error\" must be an object with a kind"}};
          }
          return {{"dropped", w.dropLive(needId(b, "user"), b.value("permanent", false), err)}};
        }));
  r.add("POST", "/control/live/raw", Runs::kInline,
        jsonRoute([&w](const json& b, const http::Request&) -> json {
          return {{"sent", w.pushRaw(needId(b, "user"), needText(b, "line"))}};
        }));
  r.add("GET", "/control/live", Runs::kInline, [&w](const ExchangePtr& ex) {
    // Catches here because this is a plain handler, outside jsonRoute; the tasks and uploads
    // routes below do the same. Leaving user out asks with id 0.
    try {
      answer(*ex, 200, {{"count", w.liveCount(userParam(ex->request()))}});
    } catch (const std::exception&) {
      answer(*ex, 400, {{"error", "user must be an integer"}});
    }
  });

  r.add("GET", "/control/tasks", Runs::kInline, [&w](const ExchangePtr& ex) {
    try {
      answer(*ex, 200, w.tasks(userParam(ex->request())));
    } catch (const std::exception&) {
      answer(*ex, 400, {{"error", "user must be an integer"}});
    }
  });
  r.add("GET", "/control/uploads", Runs::kInline, [&w](const ExchangePtr& ex) {
    try {
      answer(*ex, 200, w.uploads(userParam(ex->request())));
    } catch (const std::exception&) {
      answer(*ex, 400, {{"error", "user must be an integer"}});
    }
  });
  r.add("DELETE", "/control/records", Runs::kInline, [&w](const ExchangePtr& ex) {
    w.clearRecords();
    answer(*ex, 200, {{"ok", true}});
  });

  r.add("POST", "/control/cookies", Runs::kInline,
        jsonRoute([&w](const json& b, const http::Request&) -> json {
          int64_t user = needId(b, "user");
          // Makes xs mandatory: cookieValue alone would quietly turn a missing key into "". An
          // empty string passes both and is left to rotateXs to refuse.
          needText(b, "xs");
          if (!w.rotateXs(user, cookieValue(b, "xs", ""), b.value("revoke_old", false))) {
            return {{"error", "unknown user or empty xs"}};
          }
          // Reached only once rotateXs has accepted the user, so the person looked up here exists,
          // and the reply shows the cookies after the change.
          return {{"cookies", cookieHeader(*w.person(user))}};
        }));
}

}  // namespace mx::sandbox
