#include "base/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <optional>

#include "base/http_loop.h"

namespace mx {
namespace {

Mutex gResolverMu;
HostResolver gResolver GUARDED_BY(gResolverMu);

// A function-local static is initialised once even when several threads arrive together, so
// concurrent first clients don't repeat libcurl's global setup.
void globalInit() {
  static const bool once = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)once;
}

// Returns a copy, so no lock is held during a lookup and a resolver replaced meanwhile stays alive
// until that lookup ends.
HostResolver currentResolver() {
  MutexLock l(gResolverMu);
  return gResolver;
}

struct Transfer {
  size_t maxBytes = 0;
  size_t got = 0;
  bool tooLarge = false;
  bool stopped = false;
  bool statusOnly = false;
  bool cutShort = false;  // statusOnly ended the transfer on purpose
  std::string* body = nullptr;
  const std::function<bool(std::string_view)>* onData = nullptr;
  const std::function<void(size_t)>* onLength = nullptr;
  bool lengthTold = false;  // onLength has had its turn
  std::map<std::string, std::string>* headers = nullptr;
  // The Content-Length within maxBytes, when the answer gave one. A stream's headers are read on
  // the loop's thread and its body on the caller's.
  Mutex lengthMu;
  std::optional<size_t> length GUARDED_BY(lengthMu);
};

size_t onWrite(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  if (t->statusOnly) {
    t->cutShort = true;
    return 0;
  }
  if (t->onLength && !t->lengthTold) {
    t->lengthTold = true;
    std::optional<size_t> length;
    {
      MutexLock l(t->lengthMu);
      length = t->length;
    }
    if (length) (*t->onLength)(*length);
  }
  t->got += len;
  if (t->got > t->maxBytes) {
    t->tooLarge = true;
    return 0;
  }
  if (t->onData) {
    if (!(*t->onData)(std::string_view(p, len))) {
      t->stopped = true;
      return 0;
    }
  } else {
    t->body->append(p, len);
  }
  return len;
}

size_t onHeader(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  std::string_view line(p, size * n);
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) {
      v.remove_suffix(1);
    }
    // The body's room at once: grown as it arrives, a large body is copied into one fresh buffer
    // after another, each twice the last, and touching fresh memory costs a 10 MB download more
    // than its TLS. A length over the cap fails the transfer anyway; a wrong one only reserves
    // too much or too little.
    if (name == "content-length" && !t->statusOnly) {
      size_t length = 0;
      auto r = std::from_chars(v.data(), v.data() + v.size(), length);
      if (r.ec == std::errc() && r.ptr == v.data() + v.size() && length <= t->maxBytes) {
        if (t->body) t->body->reserve(length);
        MutexLock l(t->lengthMu);
        t->length = length;
      }
    }
    if (t->headers) (*t->headers)[name] = std::string(v);
  }
  return size * n;
}

// What the client needs of a URL before sending.
struct UrlParts {
  std::string host;
  long port = 0;
};

// Only well-formed http and https URLs make a request.
Result<UrlParts> parseUrl(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return Error("curl url init failed", ErrKind::kNetwork);
  UrlParts parts;
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  // The chain stops at the first failure, so the later strings may stay null, which curl_free
  // accepts. CURLU_DEFAULT_PORT fills in the scheme's port: an https URL that names none gives
  // 443.
  bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK;
  std::string sch = scheme ? scheme : "";
  std::transform(sch.begin(), sch.end(), sch.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (ok) {
    parts.host = host;
    parts.port = std::atol(port);
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  if (!ok) return Error("malformed URL", ErrKind::kInvalidRequest);
  if (sch != "http" && sch != "https") {
    return Error("unsupported URL scheme " + sch, ErrKind::kInvalidRequest);
  }
  return parts;
}

// CR and LF would end a header line early and start another; NUL cuts the line short.
bool breaksHeaderLine(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool isIpLiteral(const std::string& h) {
  if (!h.empty() && h.front() == '[') return true;  // IPv6
  return !h.empty() && std::all_of(h.begin(), h.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) || c == '.';
  });
}

// The route for a URL's host: an exact match of its name, or "*." and one of its suffixes.
const HostRoute* routeFor(const std::vector<HostRoute>& routes, std::string host) {
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  // The first match in list order wins, so a wildcard placed before an exact name takes that
  // name's requests. The result points into routes and is valid only as long as they are.
  for (const auto& r : routes) {
    std::string pattern = r.host;
    std::transform(pattern.begin(), pattern.end(), pattern.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (pattern == host) return &r;
    // The compared suffix keeps its dot: "*.b.c" matches a.b.c, but neither b.c nor xb.c.
    if (pattern.starts_with("*.") && host.size() > pattern.size() - 1 &&
        host.ends_with(std::string_view(pattern).substr(1))) {
      return &r;
    }
  }
  return nullptr;
}

// libcurl's "host:port:connect-to-host:connect-to-port" for a route.
std::string connectTo(const UrlParts& url, const HostRoute& route) {
  std::string addr = route.address;
  // An IPv6 address needs brackets, or its colons would read as separators. Host h on port 443
  // routed to ::1 on port 8443 gives "h:443:[::1]:8443".
  if (addr.find(':') != std::string::npos && addr.front() != '[') addr = "[" + addr + "]";
  return url.host + ":" + std::to_string(url.port) + ":" + addr + ":" + std::to_string(route.port);
}

}  // namespace

void setHostResolver(HostResolver r) {
  MutexLock l(gResolverMu);
  gResolver = std::move(r);
}

// A share handle that holds the client's connections. The loop thread and the threads that
// set up requests both reach it, hence the locks.
struct HttpClient::Connections {
  // libcurl keeps this object's address for the lock callbacks, so the object must not move; the
  // client holds it by pointer. If no share could be made, perform runs requests without one.
  Connections() : share(curl_share_init()) {
    if (!share) return;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Connections::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Connections::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
  // The mutexes are still alive at this point, as they must be: curl_share_cleanup itself locks
  // through the callbacks.
  ~Connections() {
    if (share) curl_share_cleanup(share);
  }
  // The mutex stays held after this returns and is released by unlock, which a scope-based
  // analysis can't follow.
  static void lock(CURL*, curl_lock_data data, curl_lock_access,
                   void* ud) NO_THREAD_SAFETY_ANALYSIS {
    static_cast<Connections*>(ud)->mus[static_cast<size_t>(data) % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* ud) NO_THREAD_SAFETY_ANALYSIS {
    static_cast<Connections*>(ud)->mus[static_cast<size_t>(data) % kLocks].unlock();
  }

  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;
  std::array<Mutex, kLocks> mus;  // one per kind of data libcurl locks
  CURLSH* const share;
};

HttpClient::HttpClient() : HttpClient(HttpClientOptions()) {}

// The global setup comes first because the Connections constructor already calls libcurl.
HttpClient::HttpClient(HttpClientOptions opts) : opts_(std::move(opts)) {
  globalInit();
  conns_ = std::make_unique<Connections>();
}

// No request may still be running: a handle lent out by acquire is not in idle_, so it would not
// be detached before the share goes.
HttpClient::~HttpClient() {
  {
    // The handles let go of the share before it goes.
    MutexLock l(mu_);
    for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
    idle_.clear();
  }
  conns_.reset();
}

// Hands out the most recently returned handle, or a new one made outside the lock. The caller has
// it to itself until release. The result is null when libcurl can't create one.
void* HttpClient::acquire() {
  {
    MutexLock l(mu_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void HttpClient::release(void* h) {
  MutexLock l(mu_);
  // Caps the pool: if 20 requests end together with none idle, 16 handles are kept and 4
  // destroyed.
  if (idle_.size() < 16) {
    idle_.push_back(h);
  } else {
    curl_easy_cleanup(static_cast<CURL*>(h));
  }
}

namespace {

Result<long> perform(void* handle, void* share, const HttpClientOptions& opts,
                     const ContextPtr& ctx, const HttpRequest& req, Transfer& t) {
  CURL* h = static_cast<CURL*>(handle);
  // A pooled handle still holds the last request's options, with pointers to its ended Transfer
  // and freed lists. They are dropped here, before any early return.
  curl_easy_reset(h);
  if (ctx && ctx->done()) return ctx->err();
  auto url = parseUrl(req.url);
  if (!url.ok()) return url.error();
  for (const auto& [k, v] : req.headers) {
    if (breaksHeaderLine(k)) {
      return Error("a request header name holds CR, LF or NUL", ErrKind::kInvalidRequest);
    }
    if (breaksHeaderLine(v)) {
      return Error("request header " + k + " holds CR, LF or NUL", ErrKind::kInvalidRequest);
    }
  }
  t.maxBytes = req.maxBytes;
  t.statusOnly = req.statusOnly;
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  // Keeps libcurl from using signals for timeouts, which doesn't work in a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  // A redirect is the caller's answer to judge: its Location may lead anywhere.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  if (share) curl_easy_setopt(h, CURLOPT_SHARE, share);
  if (!opts.caFile.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, opts.caFile.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);  // the file alone, not the system's folder too
  }
  struct ListFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  };
  std::unique_ptr<curl_slist, ListFree> routed;  // held until the transfer ends
  const HostRoute* route = routeFor(opts.routes, url->host);
  if (route) {
    routed.reset(curl_slist_append(nullptr, connectTo(*url, *route).c_str()));
    curl_easy_setopt(h, CURLOPT_CONNECT_TO, routed.get());
  }

  // The shorter of the request's limit and the context's remaining time applies, and a request
  // limit of 0 sets none. With 300 ms left, 1000 or 0 becomes 300, while 100 stays.
  auto timeout = req.timeout;
  if (ctx && ctx->deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*ctx->deadline() -
                                                                      ctx->clock().steadyNow());
    // The cast drops fractions, so less than a millisecond counts as expired. Passed on to
    // libcurl, a 0 would mean no time limit at all.
    if (left.count() <= 0) return Error("context deadline exceeded", ErrKind::kDeadline);
    if (timeout.count() == 0 || left < timeout) timeout = left;
  }

  curl_slist* resolve = nullptr;
  // The lookup is skipped when a route already supplies the address, for IP literals and for
  // localhost.
  if (HostResolver r = currentResolver();
      r && !route && !isIpLiteral(url->host) && url->host != "localhost") {
    // The lookup spends the request's own time limit.
    ContextPtr parent = ctx ? ctx : Context::background();
    const SteadyTime started = parent->clock().steadyNow();
    ContextPtr lookup = timeout.count() > 0 ? Context::withTimeout(parent, timeout) : parent;
    auto addr = r(lookup, url->host);
    // The caller's own cancellation or deadline is reported first; after that, a finished lookup
    // context means the request's time limit ran out.
    if (ctx && ctx->done()) return ctx->err();
    if (!addr.ok()) {
      if (lookup->done()) return Error("timeout: dns lookup", ErrKind::kDeadline);
      return Error::wrap("dns: ", addr.error());
    }
    if (timeout.count() > 0) {
      // With 1000 ms allowed and 400 spent on the lookup, 600 remain for the transfer.
      timeout -= std::chrono::duration_cast<std::chrono::milliseconds>(parent->clock().steadyNow() -
                                                                       started);
      if (timeout.count() <= 0) return Error("timeout: dns lookup", ErrKind::kDeadline);
    }
    // Seeds libcurl's name cache for this host and port, so it connects to the address found while
    // the Host header and TLS checks still use the name from the URL.
    resolve = curl_slist_append(
        nullptr, (url->host + ":" + std::to_string(url->port) + ":" + *addr).c_str());
    curl_easy_setopt(h, CURLOPT_RESOLVE, resolve);
  }
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connectTimeout.count()));

  if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    // This option changes only the verb: a PUT is set up like a POST, body included, and sent
    // under its own name.
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying the bytes, so req.body must stay unchanged until
    // the transfer ends.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }

  curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.headers)
    headers = curl_slist_append(headers, (k + ": " + v).c_str());
  // POST bodies go out at once, without waiting for "100 Continue".
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  // A stream's body is read on this thread, not on the loop's.
  const std::function<bool(std::string_view)> deliver = [&t](std::string_view d) {
    return onWrite(const_cast<char*>(d.data()), 1, d.size(), &t) == d.size();
  };
  auto rc = static_cast<CURLcode>(runOnHttpLoop(h, ctx, t.onData ? &deliver : nullptr));
  // libcurl uses these lists in place, so they can be freed only once the transfer is over.
  curl_slist_free_all(headers);
  curl_slist_free_all(resolve);
  // A status-only request that met a body was ended by onWrite itself. The status had arrived by
  // then, so this is a success.
  if (rc == CURLE_WRITE_ERROR && t.cutShort) rc = CURLE_OK;
  if (rc != CURLE_OK) {
    // Causes known on this side are tested before libcurl's own code, which would show a size
    // limit or a reader's stop as a mere write error.
    if (ctx && ctx->done()) return ctx->err();
    if (t.tooLarge) {
      return Error("response too large: over " + std::to_string(req.maxBytes) + " bytes",
                   ErrKind::kBadResponse);
    }
    if (t.stopped) return Error("stopped by reader", ErrKind::kCancelled);
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      return Error(std::string("timeout: ") + curl_easy_strerror(rc), ErrKind::kDeadline);
    }
    // The URL passed parseUrl, so these come from the peer's answer (HTTP/0.9 is refused).
    if (rc == CURLE_UNSUPPORTED_PROTOCOL || rc == CURLE_WEIRD_SERVER_REPLY) {
      return Error(std::string("not an HTTP answer: ") + curl_easy_strerror(rc),
                   ErrKind::kBadResponse);
    }
    if (rc == CURLE_URL_MALFORMAT) return Error(curl_easy_strerror(rc), ErrKind::kInvalidRequest);
    return Error(curl_easy_strerror(rc), ErrKind::kNetwork);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace

// An HTTP error status is still a result: a 404 comes back as a response with status 404. An Error
// means that no complete answer was obtained.
Result<HttpResponse> HttpClient::send(const ContextPtr& ctx, const HttpRequest& req) {
  HttpResponse resp;
  Transfer t;
  t.body = &resp.body;
  t.headers = &resp.headers;
  void* h = acquire();
  if (!h) return Error("curl init failed", ErrKind::kNetwork);
  auto st = perform(h, conns_->share, opts_, ctx, req, t);
  // The handle goes back after a failure too, since the next perform resets it.
  release(h);
  if (!st.ok()) return st.error();
  resp.status = *st;
  return resp;
}

Result<long> HttpClient::stream(const ContextPtr& ctx, const HttpRequest& req,
                                const std::function<bool(std::string_view)>& onData,
                                const std::function<void(size_t)>& onLength) {
  Transfer t;
  t.onData = &onData;
  if (onLength) t.onLength = &onLength;
  void* h = acquire();
  if (!h) return Error("curl init failed", ErrKind::kNetwork);
  auto st = perform(h, conns_->share, opts_, ctx, req, t);
  release(h);
  return st;
}

}  // namespace mx
