// The control API: scripts the other side of the world, injects faults, reads back records.
#include <httplib.h>

#include "sandbox/server/routes.h"
#include "sandbox/server/world.h"

namespace mx::sandbox {
namespace {

using Handler = std::function<json(const json& body, const httplib::Request& req)>;

// Parses the JSON body, runs fn, answers its result: 200, or 400 when it holds "error".
httplib::Server::Handler jsonRoute(Handler fn) {
  return [fn = std::move(fn)](const httplib::Request& req, httplib::Response& res) {
    json body = json::object();
    if (!req.body.empty()) {
      body = json::parse(req.body, nullptr, false);
      if (body.is_discarded() || !body.is_object()) {
        answer(res, 400, {{"error", "body is not a JSON object"}});
        return;
      }
    }
    try {
      json out = fn(body, req);
      answer(res, out.contains("error") ? 400 : 200, out);
    } catch (const std::exception& e) {
      answer(res, 400, {{"error", std::string("bad request: ") + e.what()}});
    }
  };
}

int64_t need(const json& b, const char* key) {
  auto it = b.find(key);
  if (it == b.end() || !it->is_number_integer()) {
    throw std::invalid_argument(std::string("\"") + key + "\" must be an integer");
  }
  return it->get<int64_t>();
}

std::string needText(const json& b, const char* key) {
  auto it = b.find(key);
  if (it == b.end() || !it->is_string()) {
    throw std::invalid_argument(std::string("\"") + key + "\" must be a string");
  }
  return it->get<std::string>();
}

int64_t userParam(const httplib::Request& req) {
  return req.has_param("user") ? std::stoll(req.get_param_value("user")) : 0;
}

std::string cookieHeader(const Person& p) {
  std::string h;
  for (const auto& [k, v] : p.cookies) h += (h.empty() ? "" : "; ") + k + "=" + v;
  return h;
}

}  // namespace

void installControlRoutes(httplib::Server& svr, World& w) {
  svr.Get("/control/health", [](const httplib::Request&, httplib::Response& res) {
    answer(res, 200, {{"ok", true}});
  });
  svr.Get("/control/world", [&w](const httplib::Request&, httplib::Response& res) {
    answer(res, 200, w.describe());
  });

  svr.Post("/control/users", jsonRoute([&w](const json& b, const httplib::Request&) -> json {
             Person p;
             p.id = b.value("id", int64_t{0});
             p.name = needText(b, "name");
             p.avatar = b.value("avatar", "");
             auto platform = parsePlatform(b.value("platform", "messenger"));
             if (!platform) return {{"error", "platform must be messenger or facebook"}};
             p.platform = *platform;
             if (p.id != 0 && w.person(p.id)) return {{"error", "user exists"}};
             if (b.value("login", true)) {
               p.cookies["xs"] = b.value("xs", "");
               p.cookies["datr"] = b.value("datr", "sandbox-datr");
               p.cookies["c_user"] = "";
             }
             int64_t id = w.addPerson(p);
             if (p.cookies.count("xs") && p.cookies["xs"].empty()) {
               w.rotateXs(id, "xs-" + std::to_string(id) + "-sandbox", true);
             }
             auto stored = w.person(id);
             return {{"id", id}, {"cookies", cookieHeader(*stored)}};
           }));

  svr.Post("/control/contacts", jsonRoute([&w](const json& b, const httplib::Request&) -> json {
             if (!w.addContact(need(b, "user"), need(b, "contact"))) {
               return {{"error", "unknown user or contact"}};
             }
             return {{"ok", true}};
           }));

  svr.Post("/control/threads", jsonRoute([&w](const json& b, const httplib::Request&) -> json {
             Thread t;
             t.key = b.value("key", int64_t{0});
             t.type = b.value("type", int64_t{1});
             t.name = b.value("name", "");
             t.picture = b.value("picture", "");
             t.folder = b.value("folder", "inbox");
             t.participants = b.at("participants").get<std::vector<int64_t>>();
             if (t.participants.size() < 2) return {{"error", "a thread needs two participants"}};
             int64_t key = w.addThread(std::move(t));
             if (key == 0) return {{"error", "unknown participant or thread key in use"}};
             return {{"key", key}};
           }));

  svr.Post("/control/messages", jsonRoute([&w](const json& b, const httplib::Request&) {
             need(b, "thread");
             need(b, "from");
             return w.deliver(b);
           }));
  // Many messages at once, for load measurements: text " #i" appended, i from 0.
  svr.Post("/control/messages/burst",
           jsonRoute([&w](const json& b, const httplib::Request&) -> json {
             int64_t count = need(b, "count");
             if (count < 1 || count > 1'000'000) return {{"error", "count out of range"}};
             json desc = {{"thread", need(b, "thread")}, {"from", need(b, "from")}};
             std::string text = b.value("text", "burst");
             for (int64_t i = 0; i < count; ++i) {
               desc["text"] = text + " #" + std::to_string(i);
               json out = w.deliver(desc);
               if (out.contains("error")) return out;
             }
             return {{"ok", true}};
           }));
  svr.Post("/control/reactions", jsonRoute([&w](const json& b, const httplib::Request&) {
             return w.react(need(b, "thread"), needText(b, "message"), need(b, "user"),
                            b.value("reaction", ""));
           }));
  svr.Post("/control/edit", jsonRoute([&w](const json& b, const httplib::Request&) {
             return w.edit(need(b, "thread"), needText(b, "message"), needText(b, "text"));
           }));
  svr.Post("/control/unsend", jsonRoute([&w](const json& b, const httplib::Request&) {
             return w.removeMessage(need(b, "thread"), needText(b, "message"), true);
           }));
  svr.Post("/control/delete_message", jsonRoute([&w](const json& b, const httplib::Request&) {
             return w.removeMessage(need(b, "thread"), needText(b, "message"), false);
           }));
  svr.Post("/control/read", jsonRoute([&w](const json& b, const httplib::Request&) {
             return w.markRead(need(b, "thread"), need(b, "user"),
                               b.value("watermark_ms", int64_t{0}));
           }));
  svr.Post("/control/rename", jsonRoute([&w](const json& b, const httplib::Request&) {
             return w.rename(need(b, "thread"), needText(b, "name"));
           }));
  svr.Post("/control/delete_thread", jsonRoute([&w](const json& b, const httplib::Request&) {
             return w.deleteThread(need(b, "thread"), b.value("user", int64_t{0}));
           }));
  svr.Post("/control/hybrid", jsonRoute([&w](const json& b, const httplib::Request&) {
             return w.mapSecure(need(b, "thread"), b.value("secure_id", int64_t{0}),
                                b.value("group", false));
           }));

  svr.Post("/control/faults", jsonRoute([&w](const json& b, const httplib::Request&) -> json {
             Fault f;
             std::string op = needText(b, "op"), kind = needText(b, "kind");
             auto faultOp = parseFaultOp(op);
             auto faultKind = parseFaultKind(kind);
             if (!faultOp) return {{"error", "unknown op \"" + op + "\""}};
             if (!faultKind) return {{"error", "unknown kind \"" + kind + "\""}};
             f.op = *faultOp;
             f.kind = *faultKind;
             f.code = b.value("code", int64_t{0});
             if (f.kind == FaultKind::kHttpStatus && (f.code < 400 || f.code > 599)) {
               return {{"error", "http_status needs a code from 400 to 599"}};
             }
             f.url = b.value("url", "");
             f.message = b.value("message", "");
             f.delayMs = b.value("delay_ms", int64_t{0});
             f.user = b.value("user", int64_t{0});
             f.count = b.value("count", 1);
             if (f.count < 1) return {{"error", "count must be at least 1"}};
             w.addFault(f);
             return {{"ok", true}};
           }));
  svr.Delete("/control/faults", [&w](const httplib::Request&, httplib::Response& res) {
    w.clearFaults();
    answer(res, 200, {{"ok", true}});
  });

  svr.Post("/control/live/drop", jsonRoute([&w](const json& b, const httplib::Request&) -> json {
             json err = b.value("error", json{{"kind", "error"},
                                              {"message", "live connection ended by the service"}});
             if (!err.is_object() || !err.contains("kind")) {
               return {{"error", "\"error\" must be an object with a kind"}};
             }
             return {{"dropped", w.dropLive(need(b, "user"), b.value("permanent", false), err)}};
           }));
  svr.Post("/control/live/raw", jsonRoute([&w](const json& b, const httplib::Request&) -> json {
             return {{"sent", w.pushRaw(need(b, "user"), needText(b, "line"))}};
           }));
  svr.Get("/control/live", [&w](const httplib::Request& req, httplib::Response& res) {
    try {
      answer(res, 200, {{"count", w.liveCount(userParam(req))}});
    } catch (const std::exception&) {
      answer(res, 400, {{"error", "user must be an integer"}});
    }
  });

  svr.Get("/control/tasks", [&w](const httplib::Request& req, httplib::Response& res) {
    try {
      answer(res, 200, w.tasks(userParam(req)));
    } catch (const std::exception&) {
      answer(res, 400, {{"error", "user must be an integer"}});
    }
  });
  svr.Get("/control/uploads", [&w](const httplib::Request& req, httplib::Response& res) {
    try {
      answer(res, 200, w.uploads(userParam(req)));
    } catch (const std::exception&) {
      answer(res, 400, {{"error", "user must be an integer"}});
    }
  });
  svr.Delete("/control/records", [&w](const httplib::Request&, httplib::Response& res) {
    w.clearRecords();
    answer(res, 200, {{"ok", true}});
  });

  svr.Post("/control/cookies", jsonRoute([&w](const json& b, const httplib::Request&) -> json {
             int64_t user = need(b, "user");
             if (!w.rotateXs(user, needText(b, "xs"), b.value("revoke_old", false))) {
               return {{"error", "unknown user or empty xs"}};
             }
             return {{"cookies", cookieHeader(*w.person(user))}};
           }));
}

}  // namespace mx::sandbox
