#include "clients/sandbox/sandbox_messenger.h"

#include <atomic>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/http_client.h"
#include "base/mutex.h"
#include "clients/e2ee/sqlite_store.h"
#include "clients/sandbox/codec.h"
#include "clients/sandbox/live.h"
#include "clients/sandbox/secure_client.h"

namespace mx {
namespace {

using nlohmann::json;
using sandbox::decodeAnswer;
using sandbox::decodeTable;

// Reads the position of the next page of older threads: an object, or null (also when absent)
// when there are none. False for any other type.
bool pagePosition(const json& answer, const char* key, json& out) {
  auto it = answer.find(key);
  if (it == answer.end() || it->is_null()) {
    // fetchMoreThreads takes null as the end of the list, so an absent key and an explicit null
    // stop the paging alike.
    out = nullptr;
    return true;
  }
  if (!it->is_object()) return false;
  out = *it;
  return true;
}

// What the client shares with its live connection task, which may outlive it by a moment.
struct SharedClientState {
  SharedClientState(std::string b, SandboxClientOptions o, CookieSet c)
      : base(std::move(b)), opt(o), clientId(sandbox::newClientId("c")), cookies(std::move(c)) {}

  // Fills in the address, time limits and identifying headers; body and content type are left to
  // the caller. Cookies are read at the time of the call, so one renewed by loadInbox appears in
  // requests built afterwards, including those the stream callbacks build.
  HttpRequest request(const char* method, const std::string& path) const EXCLUDES(mu) {
    HttpRequest r;
    r.method = method;
    r.url = base + path;
    r.timeout = opt.requestTimeout;
    r.connectTimeout = std::chrono::milliseconds(5'000);
    // Needed for the cookies alone: base, opt and clientId are const and can be read without it.
    MutexLock l(mu);
    r.headers.emplace_back("Cookie", cookies.header());
    r.headers.emplace_back(
        "X-Mx-Platform", cookies.platform == CookiePlatform::kFacebook ? "facebook" : "messenger");
    r.headers.emplace_back("X-Mx-Client", clientId);
    return r;
  }
  // Written by loadInbox, executeTasks and the live connection's cursor callback, which can run on
  // different threads.
  void setCursor(std::string c) EXCLUDES(mu) {
    MutexLock l(mu);
    cursor = std::move(c);
  }

  const std::string base;
  const SandboxClientOptions opt;
  const std::string clientId;
  mutable Mutex mu;
  CookieSet cookies GUARDED_BY(mu);
  // Empty until the service has given a cursor. syncCursor hands it out, while a new stream starts
  // from the client's inboxCursor_.
  std::optional<std::string> cursor GUARDED_BY(mu);
};

// The Messenger stream's frames and states as the handler's events. A table frame that doesn't
// decode is skipped.
sandbox::LiveSink messengerSink(std::shared_ptr<sandbox::HandlerSlot> slot) {
  // The callbacks hold the slot and not the client, so they stay valid while the client is being
  // destroyed.
  sandbox::LiveSink s;
  s.connected = [slot](const ContextPtr& ctx, bool again) {
    if (again) {
      slot->call(ctx, MetaReconnected{});
    } else {
      slot->call(ctx, MetaConnected{});
    }
  };
  s.frame = [slot](const ContextPtr& ctx, const json& j) {
    // A missing type reads as empty text and is ignored like an unknown one. A type that isn't a
    // string makes value() throw, so it counts as a frame that doesn't decode.
    if (j.value("type", "") != "table") return;  // a frame type this client does not know
    auto t = j.find("table");
    if (t == j.end()) throw std::runtime_error("table frame without table");
    auto table = decodeTable(*t);
    if (!table.ok()) throw std::runtime_error(table.error().text());
    slot->call(ctx, MetaTable{std::move(*table)});
  };
  s.disconnected = [slot](const ContextPtr& ctx) { slot->call(ctx, MetaDisconnected{}); };
  s.permanent = [slot](const ContextPtr& ctx, const Error& e) {
    slot->call(ctx, MetaPermanentError{e});
  };
  s.snapshotNeeded = [slot](const ContextPtr& ctx) { slot->call(ctx, MetaSnapshotNeeded{}); };
  return s;
}

class SandboxMessengerClient final : public MessengerClient {
 public:
  SandboxMessengerClient(std::string base, CookieSet cookies, Logger log, SandboxClientOptions opt)
      : log_(std::move(log)),
        sess_(std::make_shared<SharedClientState>(std::move(base), opt, std::move(cookies))),
        http_(std::make_shared<HttpClient>()),
        handler_(std::make_shared<sandbox::HandlerSlot>()) {}

  Result<InboxPage> loadInbox(const ContextPtr& ctx) override {
    auto a = post(ctx, "/msgr/inbox", json::object());
    if (!a.ok()) return Error::wrap("inbox: ", a.error());
    const json& j = *a;
    auto u = j.find("user");
    auto t = j.find("table");
    json next;
    if (u == j.end() || t == j.end() || !pagePosition(j, "threads_next", next)) {
      return Error("inbox: malformed page", ErrKind::kBadResponse);
    }
    auto user = sandbox::decodeUser(*u);
    if (!user.ok()) return Error::wrap("inbox: ", user.error());
    InboxPage page;
    page.user = std::move(*user);
    if (page.user.id == 0) return Error("not logged in: user id is 0", ErrKind::kNotLoggedIn);
    auto table = decodeTable(*t);
    if (!table.ok()) return Error::wrap("inbox: ", table.error());
    page.table = std::move(*table);

    std::string cursor;
    if (auto c = j.find("cursor"); c != j.end() && c->is_string()) {
      cursor = c->get<std::string>();
      sess_->setCursor(cursor);
    }
    {
      MutexLock l(sess_->mu);
      sandbox::renewCookies(j, sess_->cookies, sandbox::CookieRenewal::kClean);
    }
    MutexLock l(mu_);
    loggedIn_ = true;
    inboxCursor_ = std::move(cursor);
    threadsNext_ = std::move(next);
    return page;
  }

  void setEventHandler(MetaEventHandler handler) override { handler_->set(std::move(handler)); }

  Outcome connect(const ContextPtr& ctx) override {
    if (ctx && ctx->done()) return ctx->err();
    sandbox::LiveSource src;
    {
      MutexLock l(mu_);
      if (!loggedIn_) return Error("connect: the inbox has not been loaded", ErrKind::kNotLoggedIn);
      src.startCursor = inboxCursor_;
    }
    src.http = http_;
    src.request = [sess = sess_](const std::string& cursor) {
      HttpRequest r = sess->request(
          "GET", cursor.empty() ? "/msgr/live" : "/msgr/live?cursor=" + sandbox::urlEncode(cursor));
      r.timeout = std::chrono::milliseconds(0);  // lives as long as its context
      return r;
    };
    src.onCursor = [sess = sess_](const std::string& c) { sess->setCursor(c); };
    const auto& o = sess_->opt;
    if (!live_.start(std::move(src), messengerSink(handler_),
                     sandbox::LiveOptions{o.idleTimeout, o.reconnectMin, o.reconnectMax},
                     log_.with("part", "live"), ctx ? ctx : Context::background())) {
      return Error("connect: already connected");
    }
    return {};
  }

  void disconnect() override { live_.stop(std::chrono::seconds(5)); }

  // An empty optional means there are no older threads, which is neither an error nor an empty
  // table. Repeated calls walk back page by page: once a page arrives with next null, the
  // following call returns empty without sending a request.
  Result<std::optional<SyncTable>> fetchMoreThreads(const ContextPtr& ctx, int syncGroup) override {
    json before;
    {
      MutexLock l(mu_);
      if (!loggedIn_) return Error("the inbox has not been loaded", ErrKind::kNotLoggedIn);
      if (threadsNext_.is_null()) return std::optional<SyncTable>();
      before = threadsNext_;
    }
    auto a = post(ctx, "/msgr/threads", {{"sync_group", syncGroup}, {"before", before}});
    if (!a.ok()) return Error::wrap("older threads: ", a.error());
    auto t = a->find("table");
    json next;
    if (t == a->end() || !pagePosition(*a, "next", next)) {
      return Error("older threads: malformed answer", ErrKind::kBadResponse);
    }
    // A null table ends the list even if the same answer carries a next position, which is then
    // dropped.
    if (t->is_null()) {
      MutexLock l(mu_);
      threadsNext_ = nullptr;
      return std::optional<SyncTable>();
    }
    auto table = decodeTable(*t);
    if (!table.ok()) return Error::wrap("older threads: ", table.error());
    MutexLock l(mu_);
    // Advanced only after the table has decoded, so a page that failed can be asked for again.
    threadsNext_ = next;
    return std::optional<SyncTable>(std::move(*table));
  }

  Result<std::map<std::string, std::string>> currentCookies() const override {
    MutexLock l(sess_->mu);
    return sess_->cookies.values;
  }

  // Sends the tasks as one batch in the given order. An empty batch succeeds without a request and
  // gives an empty table, unlike the empty optional that stands for a null table in the answer.
  Result<std::optional<SyncTable>> executeTasks(const ContextPtr& ctx,
                                                const std::vector<MessengerTask>& tasks) override {
    if (tasks.empty()) return std::optional<SyncTable>(SyncTable{});
    json list = json::array();
    for (const auto& t : tasks) list.push_back(sandbox::encodeTask(t));
    auto a = post(ctx, "/msgr/tasks", {{"tasks", std::move(list)}});
    if (!a.ok()) return Error::wrap("tasks: ", a.error());
    auto t = a->find("table");
    if (t == a->end()) return Error("tasks: answer without table", ErrKind::kBadResponse);
    std::optional<SyncTable> out;  // none: the service had no table to give
    if (!t->is_null()) {
      auto table = decodeTable(*t);
      if (!table.ok()) return Error::wrap("tasks: ", table.error());
      out = std::move(*table);
    }
    // Only a well-formed answer moves the cursor.
    if (auto c = a->find("cursor"); c != a->end() && c->is_string()) sess_->setCursor(*c);
    return out;
  }

  Outcome waitUntilCanSend(const ContextPtr& ctx, std::chrono::milliseconds timeout) override {
    auto live = live_.current();
    if (!live) return Error("not connected", ErrKind::kNetwork);
    if (live->waitUp(ctx, timeout)) return {};
    if (ctx && ctx->done()) return ctx->err();
    return Error("live connection is not ready", ErrKind::kNetwork);
  }

  // The file itself is the raw body, so its description travels in the query, encoded so that an &
  // or a space in the name can't split it. An empty type stays empty in the query but becomes
  // application/octet-stream in the header.
  Result<UploadedMedia> upload(const ContextPtr& ctx, int64_t threadId, const std::string& fileName,
                               const std::string& mime, const std::string& data) override {
    HttpRequest r = request("POST", "/msgr/upload?thread=" + std::to_string(threadId) +
                                        "&name=" + sandbox::urlEncode(fileName) +
                                        "&mime=" + sandbox::urlEncode(mime));
    r.headers.emplace_back("Content-Type", mime.empty() ? "application/octet-stream" : mime);
    r.body = data;
    auto a = send(ctx, r, false);
    if (!a.ok()) return Error::wrap("upload: ", a.error());
    return sandbox::decodeUpload(*a);
  }

  // The one cursor kept here is reported as that of database 1; other numbers have none.
  std::optional<std::string> syncCursor(int database) const override {
    if (database != 1) return std::nullopt;
    MutexLock l(sess_->mu);
    return sess_->cursor;
  }

  std::optional<std::array<uint8_t, 16>> nativeDeviceId() const override { return std::nullopt; }

  // Takes a device of whatever implementation; the wrong kind is refused later, by
  // registerE2EEDevice or prepareE2EE.
  void setDevice(std::shared_ptr<WADevice> device) override {
    MutexLock l(mu_);
    device_ = std::move(device);
  }

  // Publishes the device's public keys and receives its device number in return. The address is
  // written as the last step, so a failed registration leaves it unchanged, and prepareE2EE
  // depends on it.
  Outcome registerE2EEDevice(const ContextPtr& ctx, int64_t userId) override {
    std::shared_ptr<e2ee::SignalDevice> device;
    {
      MutexLock l(mu_);
      // The cast gives null both for no device and for one of another implementation, and the two
      // share one error below.
      device = std::dynamic_pointer_cast<e2ee::SignalDevice>(device_);
    }
    if (!device || !device->context) return Error("register: no device of this implementation");
    auto& sc = *device->context;
    auto bundle = e2ee::publicBundle(sc, device->keys, 0, 0);
    if (!bundle) return Error::wrap("register: ", bundle.error());
    auto publicKeys = e2ee::publicPreKeys(sc, device->keys);
    if (!publicKeys) return Error::wrap("register: ", publicKeys.error());
    json preKeys = json::array();
    for (const auto& [id, key] : *publicKeys)
      preKeys.push_back({{"id", id}, {"key", base64Of(key)}});
    json body = {{"user_id", userId},
                 {"registration_id", bundle->registrationId},
                 {"identity_key", base64Of(bundle->identityKey)},
                 {"signed_pre_key_id", bundle->signedPreKeyId},
                 {"signed_pre_key", base64Of(bundle->signedPreKeyPublic)},
                 {"signature", base64Of(bundle->signedPreKeySignature)},
                 {"pre_keys", std::move(preKeys)}};
    if (device->fbDeviceId) {
      body["fb_device_id"] = base64Of(std::string_view(
          reinterpret_cast<const char*>(device->fbDeviceId->data()), device->fbDeviceId->size()));
    }
    HttpRequest r = request("POST", "/msgr/e2ee/register");
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = body.dump();
    auto a = send(ctx, r, true);
    if (!a.ok()) return a.error();
    // The number is the device's for good: one outside what a device number can be is refused,
    // never cut down to another device's.
    auto number = a->find("device_id");
    // The type test refuses negative numbers and fractions. The upper limit is what uint16_t
    // holds: 65537 would leave the cast below as 1, and 65536 as 0, which prepareE2EE reads as not
    // registered.
    if (number == a->end() || !number->is_number_unsigned() || number->get<uint64_t>() == 0 ||
        number->get<uint64_t>() > 65535) {
      return Error("register: device number out of range", ErrKind::kBadResponse);
    }
    device->address = {std::to_string(userId), static_cast<uint16_t>(number->get<uint64_t>()),
                       std::string(kWAServerUser)};
    return {};
  }

  Result<std::shared_ptr<WAClient>> prepareE2EE() override {
    std::shared_ptr<e2ee::SignalDevice> device;
    {
      MutexLock l(mu_);
      device = std::dynamic_pointer_cast<e2ee::SignalDevice>(device_);
    }
    if (!device || !device->context || !device->store || device->address.device == 0) {
      return Error("prepare E2EE: no registered device");
    }
    sandbox::SecureClientParts parts;
    parts.http = http_;
    // Keeps the shared state alive and reads the cookies on each call, so the secure client can
    // outlive this one and still picks up renewed cookies.
    parts.request = [sess = sess_](const char* method, const std::string& path) {
      return sess->request(method, path);
    };
    parts.device = std::move(device);
    const auto& o = sess_->opt;
    parts.live = sandbox::LiveOptions{o.idleTimeout, o.reconnectMin, o.reconnectMax};
    parts.requestTimeout = o.requestTimeout;
    parts.log = log_.with("part", "e2ee");
    return sandbox::makeSecureClient(std::move(parts));
  }

 private:
  HttpRequest request(const char* method, const std::string& path) const {
    return sess_->request(method, path);
  }

  // Transport failures are returned as they are; whatever got a response goes to decodeAnswer
  // together with its status. Only registerE2EEDevice passes true for registration.
  Result<json> send(const ContextPtr& ctx, const HttpRequest& r, bool registration) {
    auto res = http_->send(ctx ? ctx : Context::background(), r);
    if (!res.ok()) return res.error();
    return decodeAnswer(res->status, res->body, registration);
  }

  Result<json> post(const ContextPtr& ctx, const std::string& path, const json& body) {
    HttpRequest r = request("POST", path);
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = body.dump();
    return send(ctx, r, false);
  }

  const Logger log_;
  const std::shared_ptr<SharedClientState> sess_;
  const std::shared_ptr<HttpClient> http_;
  const std::shared_ptr<sandbox::HandlerSlot> handler_;

  mutable Mutex mu_;
  bool loggedIn_ GUARDED_BY(mu_) = false;
  json threadsNext_ GUARDED_BY(mu_);
  std::string inboxCursor_ GUARDED_BY(mu_);  // where the live stream starts
  std::shared_ptr<WADevice> device_ GUARDED_BY(mu_);
  sandbox::LiveHolder live_;  // last: its tasks end before the rest goes
};

class SandboxFactory final : public MessengerClientFactory {
 public:
  // Request paths begin with a slash, so trailing ones are cut from the base: host// and
  // /msgr/inbox make host/msgr/inbox.
  SandboxFactory(std::string base, SandboxClientOptions opt) : base_(std::move(base)), opt_(opt) {
    while (!base_.empty() && base_.back() == '/') base_.pop_back();
  }
  // Each client gets its own cookies, client id and HTTP client; the factory keeps just the
  // address and the options.
  std::shared_ptr<MessengerClient> create(CookieSet cookies, const Logger& log) override {
    return std::make_shared<SandboxMessengerClient>(base_, std::move(cookies), log, opt_);
  }

 private:
  std::string base_;
  SandboxClientOptions opt_;
};

}  // namespace

std::shared_ptr<MessengerClientFactory> makeSandboxMessengerFactory(std::string baseUrl,
                                                                    SandboxClientOptions opt) {
  return std::make_shared<SandboxFactory>(std::move(baseUrl), opt);
}

}  // namespace mx
