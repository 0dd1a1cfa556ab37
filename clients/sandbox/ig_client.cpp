#include "clients/sandbox/ig_client.h"

#include <atomic>
#include <nlohmann/json.hpp>

#include "base/http_client.h"
#include "base/mutex.h"
#include "clients/sandbox/codec.h"
#include "clients/sandbox/ig_codec.h"
#include "clients/sandbox/live.h"

namespace mx {
namespace {

using nlohmann::json;
using IGSlot = sandbox::CallSlot<const IGEvent&, Outcome&>;

// Runs f, turning anything it throws into an Error: nothing leaves the client as an exception.
template <class F>
auto safely(const char* what, F f) -> decltype(f()) {
  // The return type is that of f, so f must return something an Error converts to, such as a
  // Result. The lambdas passed in spell out their return type because they return both Errors and
  // values.
  try {
    return f();
  } catch (const std::exception& e) {
    return Error(std::string(what) + ": " + e.what(), ErrKind::kBadResponse);
  } catch (...) {
    return Error(std::string(what) + ": unknown failure", ErrKind::kBadResponse);
  }
}

// What the client shares with its live connection's task, which may outlive it by a moment.
struct Shared {
  Shared(std::string b, SandboxClientOptions o, CookieSet c, Logger l)
      : base(std::move(b)),
        opt(o),
        clientId(sandbox::newClientId("ig")),
        log(std::move(l)),
        cookies(std::move(c)) {}

  // Builds a fresh request with the cookies as they stand now. The path must begin with a slash,
  // as the factory strips those at the end of base. The caller must not hold mu, which is locked
  // here.
  HttpRequest request(const char* method, const std::string& path) const EXCLUDES(mu) {
    HttpRequest r;
    r.method = method;
    r.url = base + path;
    r.timeout = opt.requestTimeout;
    r.connectTimeout = std::chrono::milliseconds(5'000);
    // One lock covers both reads, so the Cookie header and the CSRF token come from the same state
    // even while renew runs in another thread.
    MutexLock l(mu);
    r.headers.emplace_back("Cookie", cookies.header());
    r.headers.emplace_back("X-CSRFToken", cookies.get("csrftoken"));
    r.headers.emplace_back("X-Mx-Client", clientId);
    return r;
  }

  // Cookies an answer renews; a value the Cookie header can't carry keeps the cookie as it was.
  void renew(const json& answer) EXCLUDES(mu) {
    MutexLock l(mu);
    sandbox::renewCookies(answer, cookies, sandbox::CookieRenewal::kHeaderSafe);
  }

  // Tells the handler; its answer (success when there is none, or it throws).
  Outcome ask(const IGEvent& ev) {
    Outcome out;
    slot.call(ev, out);
    return out;
  }
  // Tells the handler an event whose answer nothing acts on.
  void tell(const IGEvent& ev) {
    Outcome ignored;
    slot.call(ev, ignored);
  }

  const std::string base;
  const SandboxClientOptions opt;
  const std::string clientId;
  const Logger log;
  std::shared_ptr<HttpClient> http = std::make_shared<HttpClient>();
  IGSlot slot;
  mutable Mutex mu;
  CookieSet cookies GUARDED_BY(mu);
};

// The stream's frames and states as the handler's events.
sandbox::LiveSink igSink(const std::shared_ptr<Shared>& sh) {
  // The callbacks hold a weak pointer, so a connection that outlives the client doesn't keep
  // Shared alive, and late calls do nothing. While one runs, its locked pointer keeps Shared in
  // place.
  std::weak_ptr<Shared> weak = sh;
  sandbox::LiveSink s;
  s.connected = [weak](const ContextPtr&, bool) {
    if (auto sh = weak.lock()) sh->tell(IGConnected{});
  };
  s.frame = [weak](const ContextPtr&, const json& j) {
    auto sh = weak.lock();
    if (!sh) return;
    auto t = j.find("type");
    // A missing type or one that isn't a string becomes empty, matches no branch below and is
    // ignored.
    const std::string type = t != j.end() && t->is_string() ? t->get<std::string>() : "";
    if (type == "update") {
      auto up = sandbox::decodeIGUpdate(j);
      if (!up) throw std::runtime_error("update frame without a kind");
      sh->tell(IGLiveUpdate{std::move(*up)});
    } else if (type == "resnapshot") {
      sh->tell(IGResnapshot{});
    } else if (type == "auth_error") {
      auto e = j.find("error");
      // A frame without an error field still tells the handler of an authentication error, built
      // from a JSON null.
      sh->tell(IGAuthError{sandbox::igServiceError(e == j.end() ? json() : *e, 200)});
    }  // other types are not for this client
  };
  s.failed = [weak](const ContextPtr&, const Error& e) {
    auto sh = weak.lock();
    if (!sh) return false;
    // An authentication failure gives two events, IGAuthError first and then IGDisconnected. The
    // handler's answer to the second alone decides the return value; with no handler that is true.
    if (sandbox::isIGAuthError(e)) sh->tell(IGAuthError{e});  // the stream's request met it
    return sh->ask(IGDisconnected{e}).ok();
  };
  s.disconnected = [](const ContextPtr&) {};
  s.permanent = [](const ContextPtr&, const Error&) {};
  s.snapshotNeeded = [](const ContextPtr&) {};
  return s;
}

class SandboxIGClient final : public InstagramClient {
 public:
  SandboxIGClient(std::string base, CookieSet cookies, Logger log, SandboxClientOptions opt,
                  IGClientOptions igOpt)
      : sh_(std::make_shared<Shared>(std::move(base), opt, std::move(cookies), std::move(log))),
        igOpt_(igOpt) {}

  // Viewer and mailbox are optional and keep their defaults when absent.
  Result<IGInbox> loadInbox(const ContextPtr& ctx) override {
    return safely("inbox", [&]() -> Result<IGInbox> {
      auto a = post(ctx, "/ig/inbox", json::object());
      if (!a.ok()) return Error::wrap("inbox: ", a.error());
      IGInbox inbox;
      if (auto v = a->find("viewer"); v != a->end()) inbox.viewer = sandbox::decodeIGViewer(*v);
      if (auto m = a->find("mailbox"); m != a->end()) {
        inbox.mailbox = sandbox::decodeIGThreadPage(*m);
      }
      // Set last, so a failed load leaves the id of an earlier one in place. Until a load
      // succeeds, ownMessagingId returns 0.
      ownId_ = sandbox::igInt(*a, "messaging_id");
      return inbox;
    });
  }

  int64_t ownMessagingId() const override { return ownId_.load(); }

  void setEventHandler(IGEventHandler handler) override {
    if (!handler) return sh_->slot.set({});
    // The wrapper captures a copy of the logger, not sh_: Shared owns the slot, so a captured sh_
    // would form a cycle that is never freed. When the handler throws, out keeps the value it came
    // with, which is success for events sent by ask.
    sh_->slot.set([h = std::move(handler), log = sh_->log](const IGEvent& ev, Outcome& out) {
      try {
        out = h(ev);
      } catch (const std::exception& e) {
        log.error("Instagram event handler failed", {{"error", e.what()}});
      } catch (...) {
        log.error("Instagram event handler failed");
      }
    });
  }

  void connect(const ContextPtr& ctx) override {
    sandbox::LiveSource src;
    src.http = sh_->http;
    src.request = [weak = std::weak_ptr<Shared>(sh_)](const std::string&) {
      auto sh = weak.lock();
      if (!sh) return HttpRequest{};
      HttpRequest r = sh->request("GET", "/ig/live");
      r.timeout = std::chrono::milliseconds(0);  // lives as long as its context
      return r;
    };
    src.cursorKey = "seq";  // the stream carries no position: every stream starts from now
    src.refusal = sandbox::decodeIGLiveAnswer;
    src.frameError = [](const json& e) { return sandbox::igLiveError(e, 200); };
    const auto& o = sh_->opt;
    // Already running: nothing to do.
    live_.start(std::move(src), igSink(sh_),
                sandbox::LiveOptions{o.idleTimeout, o.reconnectMin, o.reconnectMax},
                sh_->log.with("part", "live"), ctx ? ctx : Context::background());
  }

  void disconnect() override { live_.stop(std::chrono::seconds(5)); }

  // Returns a copy made under the lock, including the values renewed by answers so far.
  std::optional<std::map<std::string, std::string>> cookies() const override {
    MutexLock l(sh_->mu);
    return sh_->cookies.values;
  }

  // Like the two list queries below, it succeeds when its part of the data is missing: the field
  // keeps its default, and any errors sent along are in the result's errors.
  Result<IGThreadDetail> threadDetail(const ContextPtr& ctx,
                                      const IGThreadDetailVars& vars) override {
    return query<IGThreadDetail>(ctx, "IGDThreadDetailQuery", sandbox::encodeIGVars(vars),
                                 [](const json& data, IGThreadDetail& out) {
                                   if (auto t = data.find("thread"); t != data.end()) {
                                     out.thread = sandbox::decodeIGThread(*t);
                                   }
                                 });
  }

  Result<IGMessageList> messageList(const ContextPtr& ctx, const IGMessageListVars& vars) override {
    return query<IGMessageList>(ctx, "IGDMessageListOffMsysQuery", sandbox::encodeIGVars(vars),
                                [](const json& data, IGMessageList& out) {
                                  if (auto m = data.find("messages"); m != data.end()) {
                                    out.page = sandbox::decodeIGMessagePage(*m);
                                  }
                                });
  }

  Result<IGThreadList> threadList(const ContextPtr& ctx, const IGThreadListVars& vars) override {
    return query<IGThreadList>(ctx, "IGDThreadListOffMsysPaginationQuery",
                               sandbox::encodeIGVars(vars),
                               [](const json& data, IGThreadList& out) {
                                 if (auto t = data.find("threads"); t != data.end()) {
                                   out.page = sandbox::decodeIGThreadPage(*t);
                                 }
                               });
  }

  Result<IGTextSent> sendText(const ContextPtr& ctx, const IGTextSendVars& vars) override {
    // query writes to a member named errors in its result type, so the sent message is wrapped in
    // a struct that has one. The caller gets the inner part.
    struct Sent {
      IGTextSent sent;
      std::vector<std::string> errors;
    };
    auto r =
        query<Sent>(ctx, "IGDirectTextSendMutation", sandbox::encodeIGVars(vars),
                    [](const json& data, Sent& out) {
                      if (auto m = data.find("message_id"); m != data.end() && m->is_string()) {
                        out.sent.messageId = m->get<std::string>();
                      }
                      out.sent.timestampMs = sandbox::igInt(data, "timestamp_ms");
                    });
    if (!r.ok()) return r.error();
    return r->sent;
  }

  Result<IGMediaSent> sendMedia(const ContextPtr& ctx, const IGMediaSendVars& vars) override {
    struct Sent {
      IGMediaSent sent;
      std::vector<std::string> errors;
    };
    auto r =
        query<Sent>(ctx, "IGDirectMediaSendMutation", sandbox::encodeIGVars(vars),
                    [](const json& data, Sent& out) {
                      // A message_id that is absent or not a string leaves messageId as it was
                      // constructed.
                      if (auto m = data.find("message_id"); m != data.end() && m->is_string()) {
                        out.sent.messageId = m->get<std::string>();
                      }
                    });
    if (!r.ok()) return r.error();
    return r->sent;
  }

  Outcome markRead(const ContextPtr& ctx, const IGMarkReadVars& vars) override {
    // The four mutations here differ in document name and variables; mutation does the rest and
    // reports just success or an Error.
    return mutation(ctx, "useIGDMarkThreadAsReadMutation", sandbox::encodeIGVars(vars));
  }
  Outcome markReadValidation(const ContextPtr& ctx, const IGMarkReadValidationVars& vars) override {
    return mutation(ctx, "useIGDMarkThreadAsReadValidationMutation", sandbox::encodeIGVars(vars));
  }
  Outcome unsend(const ContextPtr& ctx, const IGUnsendVars& vars) override {
    return mutation(ctx, "IGDMessageUnsendDialogOffMsysMutation", sandbox::encodeIGVars(vars));
  }
  Outcome deleteThread(const ContextPtr& ctx, const IGDeleteThreadVars& vars) override {
    return mutation(ctx, "IGDInboxInfoDeleteThreadDialogOffMsysMutation",
                    sandbox::encodeIGVars(vars));
  }

  Result<UploadedMedia> upload(const ContextPtr& ctx, const IGUploadVars& vars) override {
    return safely("upload", [&]() -> Result<UploadedMedia> {
      // The file's details travel in the query string and its bytes are the body. Name and type
      // are percent-encoded because an & would start a new parameter: "a&b.png" is sent as
      // "a%26b.png".
      HttpRequest r =
          sh_->request("POST", "/ig/upload?thread_key=" + std::to_string(vars.threadKey) +
                                   "&name=" + sandbox::urlEncode(vars.fileName) +
                                   "&mime=" + sandbox::urlEncode(vars.mime));
      r.headers.emplace_back("Content-Type",
                             vars.mime.empty() ? "application/octet-stream" : vars.mime);
      r.body = vars.data;
      auto a = send(ctx, r);
      if (!a.ok()) return Error::wrap("upload: ", a.error());
      return sandbox::decodeIGUpload(*a);
    });
  }

  bool typingNotifications() const { return igOpt_.typingNotifications; }

 private:
  // Sends a request and reads its answer; an authentication problem is told to the handler
  // from this task.
  Result<json> send(const ContextPtr& ctx, const HttpRequest& r) {
    auto res = sh_->http->send(ctx ? ctx : Context::background(), r);
    if (!res.ok()) return res.error();
    auto a = sandbox::decodeIGAnswer(res->status, res->body);
    if (!a.ok()) {
      if (sandbox::isIGAuthError(a.error())) sh_->tell(IGAuthError{a.error()});
      return a.error();
    }
    // Reached by successful answers alone, so cookies in an error answer are not taken over.
    sh_->renew(*a);
    return a;
  }

  Result<json> post(const ContextPtr& ctx, const std::string& path, const json& body) {
    HttpRequest r = sh_->request("POST", path);
    r.headers.emplace_back("Content-Type", "application/json");
    // With the replace handler, bytes that aren't valid UTF-8 become U+FFFD; the default handler
    // would throw. The -1 asks for output without line breaks.
    r.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
    return send(ctx, r);
  }

  // A query or mutation: its data read into T by fill, its errors kept beside. Errors without
  // data are an Error.
  template <class T, class Fill>
  Result<T> query(const ContextPtr& ctx, const char* doc, json vars, Fill fill) {
    return safely(doc, [&]() -> Result<T> {
      auto a = post(ctx, "/ig/graphql", {{"doc", doc}, {"variables", std::move(vars)}});
      if (!a.ok()) return Error::wrap(std::string(doc) + ": ", a.error());
      T out;
      out.errors = sandbox::decodeIGErrors(*a);
      auto data = a->find("data");
      // A null "data" counts as none. If the answer lists errors, the first becomes the message;
      // otherwise the answer itself is reported as malformed.
      if (data == a->end() || !data->is_object()) {
        if (!out.errors.empty()) return Error(std::string(doc) + ": " + out.errors.front());
        return Error(std::string(doc) + ": answer without data", ErrKind::kBadResponse);
      }
      fill(*data, out);
      return out;
    });
  }

  Outcome mutation(const ContextPtr& ctx, const char* doc, json vars) {
    struct Done {
      std::vector<std::string> errors;
    };
    // Reads nothing from the data, so success means that the answer had a data object.
    auto r = query<Done>(ctx, doc, std::move(vars), [](const json&, Done&) {});
    if (!r.ok()) return r.error();
    return {};
  }

  const std::shared_ptr<Shared> sh_;
  const IGClientOptions igOpt_;  // typing notifications: kept, the sandbox has none to send
  std::atomic<int64_t> ownId_{0};
  sandbox::LiveHolder live_;  // last: its tasks end before the rest goes
};

class SandboxIGFactory final : public InstagramClientFactory {
 public:
  // Strips slashes at the end so that joining base with a path such as "/ig/inbox" doesn't double
  // them.
  SandboxIGFactory(std::string base, SandboxClientOptions opt) : base_(std::move(base)), opt_(opt) {
    while (!base_.empty() && base_.back() == '/') base_.pop_back();
  }
  std::shared_ptr<InstagramClient> create(CookieSet cookies, const Logger& log,
                                          IGClientOptions opt) override {
    // Each client gets its own Shared, and with it separate cookies, client id, handler slot and
    // HTTP client.
    return std::make_shared<SandboxIGClient>(base_, std::move(cookies), log, opt_, opt);
  }

 private:
  std::string base_;
  SandboxClientOptions opt_;
};

}  // namespace

std::shared_ptr<InstagramClientFactory> makeSandboxInstagramFactory(std::string baseUrl,
                                                                    SandboxClientOptions opt) {
  return std::make_shared<SandboxIGFactory>(std::move(baseUrl), opt);
}

}  // namespace mx
