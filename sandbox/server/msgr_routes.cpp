// The Messenger protocol side of mxsandbox: inbox, live stream, tasks, thread pages, uploads
// and placeholder media.
#include "sandbox/server/caller.h"
#include "sandbox/server/input.h"
#include "sandbox/server/live_streams.h"
#include "sandbox/server/routes.h"
#include "sandbox/server/world.h"

namespace mx::sandbox {
namespace {

// A 1x1 PNG for every media URL.
const unsigned char kPixel[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
    0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
    0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78,
    0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x01, 0xff, 0x89, 0x99,
    0x3d, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

}  // namespace

// The handlers keep references to w and live, so both must outlive every request that can still
// reach them.
void addMessengerRoutes(Router& r, World& w, LiveStreams& live) {
  using Runs = Router::Runs;
  r.add("POST", "/msgr/inbox", Runs::kAsTask, [&w](const ExchangePtr& ex) {
    authed(w, FaultOp::kInbox, *ex, [&](int64_t user, const Caller& c) {
      json page = w.inbox(user);
      page["set_cookies"] = w.cookieUpdates(user, c.cookies);
      answer(*ex, 200, page);
    });
  });

  r.add("POST", "/msgr/threads", Runs::kAsTask, [&w](const ExchangePtr& ex) {
    authed(w, FaultOp::kThreads, *ex, [&](int64_t user, const Caller&) {
      json body = parseBody(ex->request());
      // Without "before" the world gets an empty object; an explicit null is passed on as null.
      answer(*ex, 200, w.olderThreads(user, body.value("before", json::object())));
    });
  });

  r.add("POST", "/msgr/tasks", Runs::kAsTask, [&w](const ExchangePtr& ex) {
    authed(w, FaultOp::kTasks, *ex, [&](int64_t user, const Caller& c) {
      json body = parseBody(ex->request());
      auto tasks = body.find("tasks");
      if (tasks == body.end() || !tasks->is_array() || tasks->empty()) {
        throw std::invalid_argument("\"tasks\" must be a non-empty list");
      }
      // The whole list is checked before anything runs, so a malformed last task refuses the batch
      // with none of it applied.
      for (const auto& t : *tasks) {
        if (!t.is_object() || !t.contains("type")) {
          throw std::invalid_argument("every task needs a \"type\"");
        }
      }
      json out = w.runTasks(user, c.clientId, *tasks);
      // Only a bad_request error becomes a 400. Other errors go out as 200, and the client finds
      // them in the body.
      bool bad = out.contains("error") && out["error"].value("kind", "") == "bad_request";
      answer(*ex, bad ? 400 : 200, out);
    });
  });

  r.add("POST", "/msgr/upload", Runs::kAsTask, [&w](const ExchangePtr& ex) {
    authed(w, FaultOp::kUpload, *ex, [&](int64_t user, const Caller&) {
      const http::Request& req = ex->request();
      std::string name(req.queryParam("name")), mime(req.queryParam("mime"));
      // For thread this checks presence only; its value is parsed below, so "12x", "0" and "-5"
      // get the second message.
      if (name.empty() || mime.empty() || !req.query.count("thread")) {
        throw std::invalid_argument("upload needs thread, name and mime parameters");
      }
      auto thread = parseInt64(req.queryParam("thread"));
      if (!thread || *thread <= 0) throw BadInput("thread must be a thread key");
      if (req.body.empty()) throw std::invalid_argument("empty upload");
      // The world is given the size only, not the uploaded bytes.
      answer(*ex, 200, w.upload(user, *thread, name, mime, req.body.size()));
    });
  });

  // The long-lived NDJSON stream: this task only opens it; LiveStreams writes it from then on.
  r.add("GET", "/msgr/live", Runs::kAsTask, [&w, &live](const ExchangePtr& ex) {
    Caller c = callerOf(ex->request());
    // Played before authentication, so it goes by the user the request claims to be. True means
    // the request is dealt with and nothing more may be answered.
    if (playFault(w, FaultOp::kLive, c.claimedUser, *ex)) return;
    auto auth = w.authenticate(c.cookies, c.platform);
    if (!auth.error.is_null()) {
      answer(*ex, 200, {{"error", auth.error}});
      return;
    }
    auto conn = w.openLive(auth.user, c.clientId, std::string(ex->request().queryParam("cursor")));
    if (!conn) {
      answer(*ex, 200,
             {{"error",
               {{"kind", "snapshot_needed"},
                {"message", "the cursor is older than the frames kept; load a snapshot"}}}});
      return;
    }
    // The world already holds the connection at this point but LiveStreams does not, so it has to
    // be closed here.
    if (!ex->startStream(200, "application/x-ndjson")) {
      w.closeLive(conn);
      return;
    }
    // A wake() between openLive and this call finds no stream and does nothing. No frame is lost,
    // because add() marks the new stream ready and its first write takes whatever has been queued
    // by then.
    live.add(std::move(conn), ex);
  });

  r.addPrefix("GET", "/media/", Runs::kInline, [](const ExchangePtr& ex) {
    // The length is passed because the image contains zero bytes, where a plain C string would
    // end.
    ex->answer(200, "image/png", std::string(reinterpret_cast<const char*>(kPixel), sizeof kPixel));
  });
}

}  // namespace mx::sandbox
