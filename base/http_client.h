// The one HTTP client wrapper (libcurl): total time-outs, byte caps, cancellation from a
// Context, and connection reuse. Each client keeps connections of its own (an account's are
// never another's) and all transfers run on the process's one transfer loop.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace mx {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Whole-request limit (connect, send, receive); 0 means none.
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connectTimeout{10'000};
  // Bodies larger than this fail the request.
  size_t maxBytes = 64u << 20;
  // Only the status and headers matter: the transfer ends at the first byte of the body.
  bool statusOnly = false;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // names lower-cased
};

// Host name resolution hook installed by the process's DNS set-up; returns an IP address. The
// lookup ends when ctx does: it carries the caller's cancellation and the request's time limit,
// which the lookup's time counts against.
using HostResolver =
    std::function<Result<std::string>(const ContextPtr& ctx, const std::string& host)>;
void setHostResolver(HostResolver r);

// Where connections to a host go instead of the address its name resolves to. The URL keeps
// naming the host: the Host header carries it and https checks the certificate against it.
struct HostRoute {
  std::string host;     // as in URLs; "*.fbcdn.net" covers every name under fbcdn.net
  std::string address;  // an IP address, such as "127.0.0.1"
  int port = 0;         // the port connected to, whatever the URL's
};

struct HttpClientOptions {
  // A PEM file of the certificate authorities https trusts, instead of the system's; "": the
  // system's. A missing or unreadable file fails every https request (kNetwork).
  std::string caFile;
  // For tests against local servers; the first route whose host matches applies.
  std::vector<HostRoute> routes;
};

class HttpClient {
 public:
  HttpClient();
  explicit HttpClient(HttpClientOptions opts);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the whole answer. Any status is a value, redirects included:
  // they are never followed (the caller decides whether their Location may be fetched), and a
  // body over req.maxBytes fails the request (kBadResponse). A request that can't
  // be built (a malformed URL, a scheme other than http or https, a header name or value holding
  // CR, LF or NUL) is kInvalidRequest, and nothing is sent; every
  // failure to get an answer is kNetwork, kBadResponse (the peer's bytes are not HTTP),
  // kDeadline or kCancelled.
  Result<HttpResponse> send(const ContextPtr& ctx, const HttpRequest& req) EXCLUDES(mu_);

  // Sends the request and hands the body to onData as it arrives (onData returns false to
  // stop). Returns the status once the body ends. onLength, when given, learns the body's length
  // from the answer's Content-Length before the first bytes reach onData, and only when it is
  // within req.maxBytes (it is a claim of the peer's: the body may still end sooner or run
  // over). Both run on the calling thread.
  Result<long> stream(const ContextPtr& ctx, const HttpRequest& req,
                      const std::function<bool(std::string_view)>& onData,
                      const std::function<void(size_t)>& onLength = {}) EXCLUDES(mu_);

 private:
  void* acquire() EXCLUDES(mu_);
  void release(void* h) EXCLUDES(mu_);

  struct Connections;  // the client's own connection cache
  const HttpClientOptions opts_;
  std::unique_ptr<Connections> conns_;
  Mutex mu_;
  std::vector<void*> idle_ GUARDED_BY(mu_);
};

}  // namespace mx
