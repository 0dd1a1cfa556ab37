// The secure side of mxsandbox: device registration, the key directory, sends, receipts, the
// encrypted media CDN and the device streams; and the control API that plays the peers.
#include "base/base64.h"
#include "sandbox/server/caller.h"
#include "sandbox/server/input.h"
#include "sandbox/server/live_streams.h"
#include "sandbox/server/routes.h"
#include "sandbox/server/world.h"

namespace mx::sandbox {
namespace {

// Answers a world result: 400 for a bad_request error, else 200.
void answerResult(http::Exchange& ex, const json& out) {
  // The is_object() test comes before value(), which throws on anything but an object. An "error"
  // that is a plain string is therefore answered with 200.
  const bool bad = out.contains("error") && out["error"].is_object() &&
                   out["error"].value("kind", "") == "bad_request";
  answer(ex, bad ? 400 : 200, out);
}

// The device a request names, when the caller registered it and it is still active; answers
// the refusal otherwise.
std::optional<int32_t> callerDevice(World& w, int64_t user, int64_t device, http::Exchange& ex) {
  // The range is checked before the cast: 4294967297 would otherwise narrow to 1 and name another
  // device.
  if (device > 0 && device <= 65535 && w.deviceActive(user, static_cast<int32_t>(device))) {
    return static_cast<int32_t>(device);
  }
  // The request is answered here, so a caller that gets nullopt must return without answering
  // again.
  answer(ex, 200, errorBody("device_removed", "no such device of this user"));
  return std::nullopt;
}

// Absent, null and non-string values are refused; an empty string is accepted.
std::string requiredText(const json& b, const char* key) {
  auto it = b.find(key);
  if (it == b.end() || !it->is_string()) {
    throw BadInput(std::string("\"") + key + "\" must be a string");
  }
  return it->get<std::string>();
}

}  // namespace

// Handlers acting for a device take its number from the request and check it through callerDevice
// or openDeviceLive, since the cookies identify only the user.
void addSecureRoutes(Router& r, World& w, LiveStreams& live) {
  using Runs = Router::Runs;
  r.add("POST", "/msgr/e2ee/register", Runs::kAsTask, [&w](const ExchangePtr& ex) {
    authed(w, FaultOp::kRegister, *ex, [&](int64_t user, const Caller&) {
      json body = parseBody(ex->request());
      // An absent user_id reads as 0 and is refused as well, because user ids are positive.
      if (intOr(body, "user_id", 0) != user) throw BadInput("user_id does not match the cookies");
      answerResult(*ex, w.registerDevice(user, body));
    });
  });

  r.add("POST", "/msgr/e2ee/devices", Runs::kAsTask, [&w](const ExchangePtr& ex) {
    authed(w, FaultOp::kSecureSend, *ex, [&](int64_t user, const Caller&) {
      json body = parseBody(ex->request());
      // An absent device reads as 0, fails the range check and gets the device_removed answer,
      // while a value that is no integer is refused by intOr.
      auto device = callerDevice(w, user, intOr(body, "device", 0), *ex);
      if (!device) return;
      answerResult(*ex, w.chatDevices(user, *device, requiredText(body, "chat")));
    });
  });

  r.add("POST", "/msgr/e2ee/bundles", Runs::kAsTask, [&w](const ExchangePtr& ex) {
    authed(w, FaultOp::kSecureSend, *ex, [&](int64_t, const Caller&) {
      json body = parseBody(ex->request());
      // The caller's own id and device play no part in this lookup. Without "devices" the world
      // gets an empty list.
      answerResult(*ex, w.bundles(body.value("devices", json::array())));
    });
  });

  r.add("POST", "/msgr/e2ee/send", Runs::kAsTask, [&w](const ExchangePtr& ex) {
    authed(w, FaultOp::kSecureSend, *ex, [&](int64_t user, const Caller&) {
      json body = parseBody(ex->request());
      auto device = callerDevice(w, user, intOr(body, "device", 0), *ex);
      if (!device) return;
      // The whole body is handed over; only the device number has been checked at this point.
      answerResult(*ex, w.secureSend(user, *device, body));
    });
  });

  r.add("POST", "/msgr/e2ee/receipt", Runs::kAsTask, [&w](const ExchangePtr& ex) {
    authed(w, FaultOp::kSecureSend, *ex, [&](int64_t user, const Caller&) {
      json body = parseBody(ex->request());
      auto device = callerDevice(w, user, intOr(body, "device", 0), *ex);
      if (!device) return;
      answerResult(*ex, w.secureReceipt(user, *device, body));
    });
  });

  r.add("POST", "/msgr/e2ee/upload", Runs::kAsTask, [&w](const ExchangePtr& ex) {
    authed(w, FaultOp::kSecureUpload, *ex, [&](int64_t user, const Caller&) {
      if (ex->request().body.empty()) throw BadInput("empty upload");
      // Unlike the Messenger upload, the bytes themselves go to the world.
      answerResult(*ex, w.secureUpload(user, ex->request().body));
    });
  });

  r.addPrefix("GET", "/e2ee/m/", Runs::kInline, [&w](const ExchangePtr& ex) {
    // The lookup takes the full request path, "/e2ee/m/" included, so the world's file keys have
    // to match that form.
    auto file = w.secureFile(std::string(ex->request().path));
    if (!file) {
      ex->answer(404, "text/plain", "no such file");
      return;
    }
    ex->answer(200, "application/octet-stream", *file);
  });

  r.add("GET", "/msgr/e2ee/live", Runs::kAsTask, [&w, &live](const ExchangePtr& ex) {
    Caller c = callerOf(ex->request());
    // As on the Messenger stream, a scripted fault comes before authentication and uses the
    // claimed user.
    if (playFault(w, FaultOp::kSecureLive, c.claimedUser, *ex)) return;
    auto auth = w.authenticate(c.cookies, c.platform);
    if (!auth.error.is_null()) {
      answer(*ex, 200, {{"error", auth.error}});
      return;
    }
    // A missing or malformed number becomes 0. For device that fails the range check below; for
    // after it is a valid start, since log frames are numbered from 1.
    const auto device = parseInt64(ex->request().queryParam("device")).value_or(0);
    const auto after = parseInt64(ex->request().queryParam("after")).value_or(0);
    // A negative after must be stopped before the cast, where -1 would turn into 2^64-1. It gets
    // the same device_removed answer as a bad device.
    auto conn = (device > 0 && device <= 65535 && after >= 0)
                    ? w.openDeviceLive(auth.user, static_cast<int32_t>(device),
                                       static_cast<uint64_t>(after))
                    : nullptr;
    if (!conn) {
      answer(*ex, 200, errorBody("device_removed", "no such device of this user"));
      return;
    }
    // If the stream cannot start, LiveStreams never learns of the connection, so it is closed
    // here.
    if (!ex->startStream(200, "application/x-ndjson")) {
      w.closeLive(conn);
      return;
    }
    // From here LiveStreams writes the frames and closes the connection; this task is done. Frames
    // queued before this call go out with the first write.
    live.add(std::move(conn), ex);
  });
}

void addSecureControlRoutes(Router& r, World& w) {
  using Runs = Router::Runs;
  // The helper borrows r only while routes are being registered. The stored handlers hold w, which
  // must outlive them. BadInput thrown by a field reader becomes a 400 through jsonRoute.
  auto route = [&r](const char* method, const char* path, JsonHandler fn) {
    r.add(method, path, Runs::kAsTask, jsonRoute(std::move(fn)));
  };
  route("POST", "/control/e2ee/devices", [&w](const json& b, const http::Request&) {
    // Without "count" one device is added.
    return w.addPeerDevices(needId(b, "user"), static_cast<int>(intOr(b, "count", 1)));
  });
  route("POST", "/control/e2ee/messages",
        [&w](const json& b, const http::Request&) { return w.peerSend(b); });
  route("POST", "/control/e2ee/raw", [&w](const json& b, const http::Request&) {
    return w.deviceRaw(needId(b, "user"), static_cast<int32_t>(needInt(b, "device")),
                       requiredText(b, "line"));
  });
  route("POST", "/control/e2ee/media", [&w](const json& b, const http::Request&) {
    std::string data;
    // JSON cannot carry raw bytes, so the media arrives as Base64 and is decoded before the world
    // sees it.
    if (!base64Decode(requiredText(b, "data"), data)) throw BadInput("data is not Base64");
    return w.peerMedia(data, requiredText(b, "type"));
  });
  route("POST", "/control/e2ee/read_self", [&w](const json& b, const http::Request&) {
    // Missing "ids" are passed on as null and a missing timestamp as 0; a negative timestamp is
    // refused.
    return w.readSelf(needId(b, "user"), requiredText(b, "chat"), b.value("ids", json()),
                      nonNegativeOr(b, "timestamp_ms", 0));
  });
  route("POST", "/control/e2ee/logout", [&w](const json& b, const http::Request&) {
    return w.logoutDevice(needId(b, "user"), static_cast<int32_t>(needInt(b, "device")));
  });
  route("POST", "/control/e2ee/next_device", [&w](const json& b, const http::Request&) {
    w.setNextDevice(needInt(b, "number"));
    // The setter's result is not used, so the success answer is built here.
    return json{{"ok", true}};
  });
  route("GET", "/control/e2ee/sent", [&w](const json&, const http::Request& req) {
    // Without a `user` parameter this lists what every user sent, as userParam then gives 0. The
    // two routes below filter the same way.
    return json{{"sent", w.secureSent(userParam(req))}};
  });
  route("GET", "/control/e2ee/receipts", [&w](const json&, const http::Request& req) {
    return json{{"receipts", w.secureReceipts(userParam(req))}};
  });
  route("GET", "/control/e2ee/uploads", [&w](const json&, const http::Request& req) {
    return json{{"uploads", w.secureUploads(userParam(req))}};
  });
}

}  // namespace mx::sandbox
