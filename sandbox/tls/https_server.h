// mxsandbox's HTTPS listener: the routes of the plain HTTP server (base/http_server.h) served
// over TLS with a certificate from a throw-away authority made at start-up (test_ca.h).
//
// A TLS front on `address` decrypts each connection and relays its bytes to a private
// http::Server on 127.0.0.1, so handlers see the same http::Exchange either way: whole answers,
// streamed ones of any length (relayed as they are written, never held whole), slow ones, and
// cancellation when the client goes away. Only the TLS handshake is the front's own business:
// a connection that doesn't complete one in time, or sends bytes that aren't TLS, is closed.
//
//   auto https = startHttpsServer({.names = {"*.cdninstagram.com", "*.fbcdn.net", "localhost",
//                                            "127.0.0.1"},
//                                  .caPath = dir / "test-ca.pem"},
//                                 router.handler(tasks));
//   if (!https.ok()) ...;
//   (*https)->port();  // clients trust caPath and connect the certificate's names here
//   (*https)->shutdown(grace);
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/http_server.h"

namespace mx::sandbox {

struct HttpsOptions {
  // What the server's certificate names: DNS names ("*.fbcdn.net" covers one label under
  // fbcdn.net) and IP addresses ("127.0.0.1"). At least one.
  std::vector<std::string> names;
  // Where the authority's certificate is written (PEM), replacing any file there.
  std::filesystem::path caPath;
  std::string address = "127.0.0.1";
  uint16_t port = 0;  // 0: a free port
  // Limits and time-outs of the requests themselves, as for a plain server.
  http::ServerOptions server;
  // For the TLS handshake, from the connection's start.
  std::chrono::milliseconds handshakeTimeout{10'000};
};

class HttpsServer {
 public:
  // Shuts down at once if still serving, then waits until every exchange has been released,
  // as http::Server's destructor does.
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // The bound port.
  int port() const;
  // Stops accepting, then as http::Server::shutdown: requests in flight get up to `grace`,
  // then every connection closes. True when all had finished in time.
  bool shutdown(std::chrono::milliseconds grace);
  // Exchanges handed out and not yet released.
  size_t inFlight() const;

  struct Impl;
  explicit HttpsServer(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// Makes the certificates, writes the authority's to opts.caPath, listens on opts.address and
// starts serving: every request goes to `handler`. Fails when a name can't be certified, the
// file can't be written, or the port can't be had; the error says which.
Result<std::unique_ptr<HttpsServer>> startHttpsServer(HttpsOptions opts, http::Handler handler);

}  // namespace mx::sandbox
