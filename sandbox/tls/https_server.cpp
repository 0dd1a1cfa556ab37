// clang-format off
#include <utility>  // Boost 1.74's Asio needs it before its own headers under C++20 (g++ 12)
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
// clang-format on

#include "sandbox/tls/https_server.h"

#include <openssl/ssl.h>

#include <array>
#include <optional>
#include <thread>

#include "base/fs.h"
#include "base/mutex.h"
#include "base/net.h"
#include "sandbox/tls/test_ca.h"

namespace mx::sandbox {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

namespace {

// A TLS read yields at most one record (16 KiB); the server's side is read in larger pieces.
constexpr size_t kUpChunk = 16u << 10;
constexpr size_t kDownChunk = 64u << 10;
// How long a closing connection waits for the client to acknowledge the end of TLS.
constexpr auto kCloseNotifyWait = std::chrono::seconds(1);
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);

struct TunnelLimits {
  std::chrono::milliseconds handshake;
  std::chrono::milliseconds write;  // per relayed piece of the answer
};

// One client connection: its TLS side, and its relay to the inner server. Everything runs on
// the front's one I/O thread.
class Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  Tunnel(tcp::socket sock, ssl::context& tls, tcp::endpoint inner, TunnelLimits limits)
      : tls_(std::move(sock), tls),
        plain_(tls_.get_executor()),
        timer_(tls_.get_executor()),
        inner_(inner),
        limits_(limits) {}

  void start() {
    arm(limits_.handshake);
    tls_.async_handshake(ssl::stream_base::server, [self = shared_from_this()](ErrorCode ec) {
      // Not TLS, out of time, or a certificate refused; or the server is closing.
      if (ec || self->closed_) return self->close();
      self->disarm();
      self->plain_.async_connect(self->inner_, [self](ErrorCode ec) {
        if (ec || self->closed_) return self->close();
        ErrorCode ignored;
        self->plain_.set_option(tcp::no_delay(true), ignored);
        self->relayUp();
        self->relayDown();
      });
    });
  }

  // Idempotent; pending operations end with errors and let go of the tunnel.
  void close() {
    if (closed_) return;
    closed_ = true;
    disarm();
    ErrorCode ignored;
    tls_.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
    tls_.lowest_layer().close(ignored);
    plain_.shutdown(tcp::socket::shutdown_both, ignored);
    plain_.close(ignored);
  }

 private:
  // Client to server. The client leaving, or breaking TLS, closes the server's connection too,
  // which cancels the request in flight.
  void relayUp() {
    if (closed_) return;  // a closed socket would be opened again by a connect, and read
    tls_.async_read_some(asio::buffer(up_), [self = shared_from_this()](ErrorCode ec, size_t n) {
      if (ec) return self->close();
      asio::async_write(self->plain_, asio::buffer(self->up_.data(), n),
                        [self](ErrorCode ec, size_t) {
                          if (ec) return self->close();
                          self->relayUp();
                        });
    });
  }

  // Server to client, one piece at a time, so an answer of any length is never held whole. A
  // client that stops reading loses the connection after the write time-out.
  void relayDown() {
    if (closed_) return;
    plain_.async_read_some(asio::buffer(down_),
                           [self = shared_from_this()](ErrorCode ec, size_t n) {
                             if (ec == asio::error::eof) return self->closeNotify();
                             if (ec) return self->close();
                             self->arm(self->limits_.write);
                             asio::async_write(self->tls_, asio::buffer(self->down_.data(), n),
                                               [self](ErrorCode ec, size_t) {
                                                 if (ec) return self->close();
                                                 self->disarm();
                                                 self->relayDown();
                                               });
                           });
  }

  // The server ended the connection: end TLS properly, so a client reading to the end of the
  // connection sees a complete answer rather than a truncated one.
  void closeNotify() {
    if (closed_) return;
    arm(kCloseNotifyWait);
    tls_.async_shutdown([self = shared_from_this()](ErrorCode) { self->close(); });
  }

  // One time limit at a time; a limit replaced or lifted never fires late. A closed tunnel
  // arms none: a completion queued before the close may still call this, and its wait would
  // keep the I/O thread busy long after the connection is gone.
  void arm(std::chrono::milliseconds d) {
    if (closed_) return;
    const uint64_t gen = ++timerGen_;
    timer_.expires_after(d);
    timer_.async_wait([self = shared_from_this(), gen](ErrorCode ec) {
      if (!ec && gen == self->timerGen_) self->close();
    });
  }
  void disarm() {
    ++timerGen_;
    timer_.cancel();
  }

  ssl::stream<tcp::socket> tls_;
  tcp::socket plain_;
  asio::steady_timer timer_;
  const tcp::endpoint inner_;
  const TunnelLimits limits_;
  uint64_t timerGen_ = 0;
  bool closed_ = false;
  std::array<char, kUpChunk> up_;
  std::array<char, kDownChunk> down_;
};

}  // namespace

struct HttpsServer::Impl {
  Impl(HttpsOptions o, http::Handler h)
      : opts(std::move(o)),
        inner(opts.server, std::move(h)),
        tls(ssl::context::tls_server),
        acceptor(io),
        acceptRetry(io) {}

  Outcome configureTls(const TestCertificates& certs);
  Outcome listen();
  void start();
  void accept();
  void closeTunnels();

  const HttpsOptions opts;
  http::Server inner;
  ssl::context tls;
  asio::io_context io{1};
  tcp::acceptor acceptor;
  asio::steady_timer acceptRetry;
  std::vector<std::weak_ptr<Tunnel>> tunnels;  // the I/O thread's alone
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  int port = 0;
  Mutex mu;
  bool stopped GUARDED_BY(mu) = false;
};

Outcome HttpsServer::Impl::configureTls(const TestCertificates& certs) {
  SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
  ErrorCode ec;
  tls.use_certificate_chain(asio::buffer(certs.certPem), ec);
  if (!ec) tls.use_private_key(asio::buffer(certs.keyPem), ssl::context::pem, ec);
  if (ec) return Error("https: server certificate: " + ec.message());
  return Outcome();
}

Outcome HttpsServer::Impl::listen() {
  // The inner server is reached through the loopback only, whatever the front's address.
  if (auto st = inner.listen("127.0.0.1", 0); !st.ok()) return Error::wrap("https: ", st.error());
  const std::string where = opts.address + ":" + std::to_string(opts.port);
  ErrorCode ec;
  auto addr = asio::ip::make_address(opts.address, ec);
  if (ec) return Error("listen tcp " + where + ": " + ec.message());
  tcp::endpoint ep(addr, opts.port);
  acceptor.open(ep.protocol(), ec);
  if (!ec) {
    setExclusiveListenerOptions(acceptor.native_handle());
    acceptor.bind(ep, ec);
  }
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::string why = ec.category() == boost::system::system_category()
                          ? socketErrorText(ec.value())
                          : ec.message();
    ErrorCode ignored;
    acceptor.close(ignored);
    return Error("listen tcp " + where + ": " + why);
  }
  port = acceptor.local_endpoint(ec).port();
  return Outcome();
}

void HttpsServer::Impl::start() {
  inner.start();
  work.emplace(asio::make_work_guard(io));
  asio::post(io, [this] { accept(); });
  thread = std::thread([this] {
    while (true) {
      try {
        io.run();
        return;
      } catch (...) {
        // A failing completion must not end the front's thread; go on serving.
      }
    }
  });
}

void HttpsServer::Impl::accept() {
  acceptor.async_accept([this](ErrorCode ec, tcp::socket sock) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors or similar: try again shortly instead of spinning.
      acceptRetry.expires_after(kAcceptRetry);
      acceptRetry.async_wait([this](ErrorCode e) {
        if (!e && acceptor.is_open()) accept();
      });
      return;
    }
    accept();  // first: a tunnel that can't be made must not stop the listener
    ErrorCode ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    tcp::endpoint innerEp(asio::ip::address_v4::loopback(), static_cast<uint16_t>(inner.port()));
    auto t =
        std::make_shared<Tunnel>(std::move(sock), tls, innerEp,
                                 TunnelLimits{opts.handshakeTimeout, opts.server.writeTimeout});
    std::erase_if(tunnels, [](const std::weak_ptr<Tunnel>& w) { return w.expired(); });
    tunnels.push_back(t);
    t->start();
  });
}

void HttpsServer::Impl::closeTunnels() {
  for (auto& w : tunnels) {
    if (auto t = w.lock()) t->close();
  }
  tunnels.clear();
}

HttpsServer::HttpsServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpsServer::~HttpsServer() {
  shutdown(std::chrono::milliseconds(0));
  // After the tunnels closed (handlers run in order): whatever is still queued is dropped,
  // letting go of the tunnels it holds.
  asio::post(impl_->io, [io = &impl_->io] { io->stop(); });
  impl_->work.reset();
  if (impl_->thread.joinable()) impl_->thread.join();
  // The inner server's destructor, with impl_'s, waits for the exchanges still held.
}

int HttpsServer::port() const { return impl_->port; }

bool HttpsServer::shutdown(std::chrono::milliseconds grace) {
  Impl& s = *impl_;
  {
    MutexLock l(s.mu);
    if (s.stopped) return s.inner.inFlight() == 0;
    s.stopped = true;
  }
  asio::post(s.io, [&s] {
    ErrorCode ignored;
    s.acceptor.close(ignored);
    s.acceptRetry.cancel();
  });
  bool clean = s.inner.shutdown(grace);
  // The inner server closed its connections; these are the ones it never saw (handshakes).
  asio::post(s.io, [&s] { s.closeTunnels(); });
  return clean;
}

size_t HttpsServer::inFlight() const { return impl_->inner.inFlight(); }

Result<std::unique_ptr<HttpsServer>> startHttpsServer(HttpsOptions opts, http::Handler handler) {
  auto certs = makeTestCertificates(opts.names);
  if (!certs.ok()) return certs.error();
  auto impl = std::make_unique<HttpsServer::Impl>(std::move(opts), std::move(handler));
  if (auto st = impl->configureTls(*certs); !st.ok()) return st.error();
  if (auto st = impl->listen(); !st.ok()) return st.error();
  if (auto st = writeFileSynced(impl->opts.caPath, certs->caPem); !st.ok()) {
    return Error::wrap("https: writing the authority's certificate: ", st.error());
  }
  impl->start();
  return std::make_unique<HttpsServer>(std::move(impl));
}

}  // namespace mx::sandbox
