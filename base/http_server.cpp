// clang-format off
#include <utility>  // Boost 1.74's Asio needs it before its own headers under C++20 (g++ 12)
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
// clang-format on

#include "base/http_server.h"

#include <atomic>
#include <deque>
#include <optional>
#include <thread>
#include <unordered_map>

#include "base/mutex.h"
#include "base/net.h"
#include "base/tasks.h"
#include "base/wait.h"

namespace mx::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
// One io_context per I/O thread: a connection lives on one of them, so its handlers never run
// concurrently without a strand. Sockets and streams name the executor type, sparing the cost
// of type erasure on every operation.
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Stream = beast::basic_stream<tcp, Executor>;

namespace {

constexpr std::string_view kJson = "application/json; charset=utf-8";
constexpr size_t kReadChunk = 4096;
constexpr auto kLinger = std::chrono::seconds(1);

std::string jsonError(std::string_view msg) { return "{\"error\":\"" + std::string(msg) + "\"}\n"; }

// Whether a handler may add this field: the server frames answers itself, and CR, LF or NUL
// would end the field early and start another.
bool headerAllowed(std::string_view name, std::string_view value) {
  constexpr std::string_view kBreaks("\r\n\0", 3);
  if (name.empty() || name.find_first_of(kBreaks) != std::string_view::npos ||
      name.find_first_of(" \t:") != std::string_view::npos ||
      value.find_first_of(kBreaks) != std::string_view::npos) {
    return false;
  }
  for (beast::string_view own :
       {"content-length", "transfer-encoding", "connection", "content-type"}) {
    if (beast::iequals(beast::string_view(name.data(), name.size()), own)) return false;
  }
  return true;
}

// A request body that keeps its first `keep` bytes and counts the rest as cut.
struct CappedBody {
  struct value_type {
    std::string data;
    size_t keep = 0;
    bool cut = false;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& b) : b_(b) {}

    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      if (length) b_.data.reserve(std::min<uint64_t>(*length, b_.keep));
      ec = {};
    }

    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      size_t n = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        size_t take = std::min(b.size(), b_.keep - b_.data.size());
        b_.data.append(static_cast<const char*>(b.data()), take);
        if (take < b.size()) b_.cut = true;
        n += b.size();
      }
      ec = {};
      return n;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& b_;
  };
};

// What an exchange hands to its connection, in order.
struct Out {
  enum class Kind { kAnswer, kStreamHead, kChunk, kStreamEnd, kDrop };
  Kind kind = Kind::kAnswer;
  int status = 200;
  std::string contentType;
  std::vector<std::pair<std::string, std::string>> headers;  // answers and stream heads
  std::string data;
  struct Wait {
    Signal done;
    std::atomic<bool> ok{false};
  };
  std::shared_ptr<Wait> wait;      // chunks: the writer waits for this
  std::shared_ptr<Exchange> keep;  // the exchange stays in flight until this is written
};

class Session;

}  // namespace

struct Server::Impl {
  Impl(ServerOptions o, Handler h)
      : opts(std::move(o)),
        handler(std::move(h)),
        ios(makeContexts(std::max(1, opts.ioThreads))),
        acceptor(ios[0]->get_executor()),
        acceptRetry(ios[0]->get_executor()) {}

  static std::vector<std::unique_ptr<asio::io_context>> makeContexts(int n) {
    std::vector<std::unique_ptr<asio::io_context>> out;
    for (int i = 0; i < n; ++i) out.push_back(std::make_unique<asio::io_context>(1));
    return out;
  }

  void accept();
  void onAccept(beast::error_code ec, Socket sock);
  std::vector<std::shared_ptr<Session>> liveSessions() EXCLUDES(mu);
  void released();

  const ServerOptions opts;
  const Handler handler;
  std::atomic<bool> draining{false};
  std::atomic<size_t> exchanges{0};
  int port = 0;

  // Declared before the I/O objects: sessions still queued in the io_context at its
  // destruction unregister themselves here.
  Mutex mu;
  CondVar cv;  // exchanges reaching zero
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions GUARDED_BY(mu);
  bool started GUARDED_BY(mu) = false;
  bool stopped GUARDED_BY(mu) = false;

  std::vector<std::unique_ptr<asio::io_context>> ios;
  size_t nextIo = 0;  // the io_context of the next connection (round robin)
  tcp::acceptor acceptor;
  asio::steady_timer acceptRetry;
  std::vector<asio::executor_work_guard<Executor>> work;
  std::vector<std::thread> threads;
};

namespace {

// One connection. Everything but deliver() and gone() runs on its io_context's one thread.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server::Impl& srv, Socket sock)
      : srv_(srv), stream_(std::move(sock)), ex_(stream_.get_executor()) {}
  ~Session() {
    MutexLock l(srv_.mu);
    srv_.sessions.erase(this);
  }

  void start() {
    asio::dispatch(ex_, [self = shared_from_this()] { self->nextRequest(); });
  }
  // Shutdown, first step: connections without a request in flight close at once.
  void drain() {
    asio::post(ex_, [self = shared_from_this()] { self->onDrain(); });
  }
  // Shutdown, last step.
  void abort() {
    asio::post(ex_, [self = shared_from_this()] { self->hardClose(); });
  }

  // From an exchange, any thread.
  void deliver(Out out) {
    if (inHandler_.load(std::memory_order_relaxed) && ex_.running_in_this_thread()) {
      out_.push_back(std::move(out));  // written once the handler returns
      return;
    }
    asio::post(ex_, [self = shared_from_this(), out = std::move(out)]() mutable {
      self->queue(std::move(out));
    });
  }
  bool gone() const { return gone_.load(); }
  const ServerOptions& options() const { return srv_.opts; }
  Server::Impl& server() { return srv_; }

 private:
  enum class Phase { kIdle, kReading, kHandling, kRejecting, kClosed };

  void nextRequest() {
    if (srv_.draining) return hardClose();
    if (buf_.size() > 0) return readHeader();
    // Idle keep-alive: wait for the first byte without a header deadline running.
    phase_ = Phase::kIdle;
    stream_.expires_after(srv_.opts.idleTimeout);
    stream_.async_read_some(buf_.prepare(kReadChunk),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec) return self->hardClose();
                              self->buf_.commit(n);
                              self->nextRequest();
                            });
  }

  void readHeader() {
    phase_ = Phase::kReading;
    parser_.emplace();
    // The parser applies its limit to the fields it has not yet consumed only, so a client
    // sending many lines would pass it: headerBytes_ counts the whole block.
    parser_->header_limit(static_cast<uint32_t>(srv_.opts.headerLimit));
    parser_->body_limit(srv_.opts.bodyLimit);
    parser_->get().body().keep = srv_.opts.bodyKept;
    headerBytes_ = 0;
    stream_.expires_after(srv_.opts.headerTimeout);  // one deadline for the whole block
    continueHeader();
  }

  // Parses what is buffered and reads more until the header block is complete. Parsing the
  // buffer here, not in a read operation, spares a round through the I/O queue per request.
  void continueHeader() {
    beast::error_code ec;
    while (buf_.size() > 0 && !parser_->is_header_done()) {
      size_t n = parser_->put(buf_.data(), ec);
      buf_.consume(n);
      headerBytes_ += n;
      if (ec == bhttp::error::need_more) {
        ec = {};
        break;
      }
      if (ec) break;
    }
    if (!ec && headerBytes_ > srv_.opts.headerLimit) ec = bhttp::error::header_limit;
    if (ec || parser_->is_header_done()) return onHeader(ec);
    stream_.async_read_some(buf_.prepare(kReadChunk),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec) return self->hardClose();  // gone, or out of time
                              self->buf_.commit(n);
                              self->continueHeader();
                            });
  }

  void onHeader(beast::error_code ec) {
    if (ec) return readFailed(ec, /*inBody=*/false);
    auto& msg = parser_->get();
    if (parser_->is_done()) return dispatch();
    stream_.expires_after(srv_.opts.bodyTimeout);
    auto expect = msg[bhttp::field::expect];
    if (msg.version() >= 11 && beast::iequals(expect, "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](beast::error_code ec, size_t) {
                          if (ec) return self->hardClose();
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  void readBody() {
    bhttp::async_read(stream_, buf_, *parser_,
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        if (ec) return self->readFailed(ec, /*inBody=*/true);
                        self->dispatch();
                      });
  }

  // A request that can't be read completely never reaches the handler.
  void readFailed(beast::error_code ec, bool inBody) {
    if (phase_ == Phase::kClosed || ec == asio::error::operation_aborted ||
        ec == beast::error::timeout) {
      return hardClose();
    }
    if (ec == bhttp::error::header_limit) return reject(431, "request header too large");
    if (ec == bhttp::error::body_limit) return reject(413, "request body too large");
    if (inBody) return reject(400, "incomplete request body");
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
        ec.category() != bhttp::make_error_code(bhttp::error::bad_target).category()) {
      return hardClose();  // the client went away
    }
    reject(400, "bad request");
  }

  void reject(int status, std::string_view msg) {
    phase_ = Phase::kRejecting;
    parser_.reset();
    keepAlive_ = false;
    Out o;
    o.status = status;
    o.contentType = kJson;
    o.data = jsonError(msg);
    out_.push_back(std::move(o));
    pump();
  }

  void dispatch();

  void queue(Out out) {
    if (phase_ == Phase::kClosed) {
      if (out.wait) out.wait->done.fire();  // ok stays false
      return;
    }
    out_.push_back(std::move(out));
    pump();
  }

  void pump();
  void onWritten(beast::error_code ec, bool final);

  // Watches the connection while a request is handled, so a client that goes away cancels
  // the request's context. Pipelined bytes are kept for the next request, up to a limit.
  void watch() {
    if (watching_ || peerGone_ || phase_ != Phase::kHandling ||
        buf_.size() >= srv_.opts.headerLimit) {
      return;
    }
    watching_ = true;
    stream_.socket().async_read_some(
        buf_.prepare(kReadChunk),
        [self = shared_from_this()](beast::error_code ec, size_t n) { self->onWatch(ec, n); });
  }

  void onWatch(beast::error_code ec, size_t n) {
    watching_ = false;
    if (!ec) buf_.commit(n);
    if (ec && ec != asio::error::operation_aborted) peerLeft();
    if (resumeAfterWatch_) {
      resumeAfterWatch_ = false;
      return afterExchange();
    }
    if (!ec) watch();
  }

  void peerLeft() {
    peerGone_ = true;
    gone_ = true;
    if (reqCtx_) reqCtx_->cancel();
  }

  void afterExchange() {
    if (phase_ == Phase::kClosed) return;
    if (watching_) {
      resumeAfterWatch_ = true;
      beast::error_code ignored;
      stream_.socket().cancel(ignored);
      return;
    }
    reqCtx_.reset();
    streaming_ = false;
    if (!keepAlive_ || peerGone_ || srv_.draining) return lingerClose();
    nextRequest();
  }

  void onDrain() {
    switch (phase_) {
      case Phase::kIdle:
      case Phase::kReading:
        return hardClose();
      case Phase::kHandling:
        keepAlive_ = false;  // answered with Connection: close
        if (streaming_ && reqCtx_) reqCtx_->cancel();
        return;
      case Phase::kRejecting:
        return;
      case Phase::kClosed:
        if (lingering_) hardClose();
        return;
    }
  }

  void markClosed() {
    phase_ = Phase::kClosed;
    gone_ = true;
    if (reqCtx_) reqCtx_->cancel();
    std::deque<Out> pending;
    pending.swap(out_);
    for (auto& o : pending) {
      if (o.wait) o.wait->done.fire();
    }
    if (current_.wait) current_.wait->done.fire();
  }

  void hardClose() {
    lingering_ = false;
    if (phase_ != Phase::kClosed) markClosed();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  // After a final answer: stop sending and read until the client closes (briefly), so an
  // answer sent before the request was read completely isn't lost to a connection reset.
  void lingerClose() {
    markClosed();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return hardClose();
    lingering_ = true;
    stream_.expires_after(kLinger);
    drainInput();
  }

  void drainInput() {
    buf_.clear();
    stream_.async_read_some(buf_.prepare(kReadChunk),
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (ec || !self->lingering_) return self->hardClose();
                              self->drainInput();
                            });
  }

  // The status line and content type of the answer being written.
  template <class Message>
  void startHeader(Message& m) const;
  void writeAnswer();
  void writeStreamHead();

  Server::Impl& srv_;
  Stream stream_;
  const Executor ex_;
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<CappedBody>> parser_;
  std::optional<bhttp::response<bhttp::string_body>> res_;
  std::optional<bhttp::response<bhttp::empty_body>> head_;
  std::optional<bhttp::response_serializer<bhttp::empty_body>> headWriter_;

  Phase phase_ = Phase::kIdle;
  std::deque<Out> out_;
  Out current_;  // being written
  bool writing_ = false;
  ContextPtr reqCtx_;
  size_t headerBytes_ = 0;
  unsigned version_ = 11;
  bool keepAlive_ = true;
  bool isHead_ = false;
  bool streaming_ = false;
  bool watching_ = false;
  bool resumeAfterWatch_ = false;
  bool peerGone_ = false;
  bool lingering_ = false;
  std::atomic<bool> inHandler_{false};
  std::atomic<bool> gone_{false};
};

class ExchangeImpl final : public Exchange, public std::enable_shared_from_this<ExchangeImpl> {
 public:
  ExchangeImpl(std::shared_ptr<Session> s, Request req)
      : session_(std::move(s)), req_(std::move(req)) {
    ++session_->server().exchanges;
  }

  ~ExchangeImpl() override {
    int st = state_.load();
    if (st == kOpen) {
      Out o;
      o.status = 500;
      o.contentType = kJson;
      o.data = jsonError("internal error");
      session_->deliver(std::move(o));
    } else if (st == kStreaming) {
      Out o;
      o.kind = Out::Kind::kStreamEnd;
      session_->deliver(std::move(o));
    }
    // Last: once released, the server may be destroyed, and the session with it.
    Server::Impl& srv = session_->server();
    session_.reset();
    srv.released();
  }

  Request& request() override { return req_; }

  void setHeader(std::string name, std::string value) override {
    if (state_.load() != kOpen || !headerAllowed(name, value)) return;
    headers_.emplace_back(std::move(name), std::move(value));
  }

  void answer(int status, std::string_view contentType, std::string body) override {
    int expected = kOpen;
    if (!state_.compare_exchange_strong(expected, kAnswered)) return;
    Out o;
    o.status = status;
    o.contentType = contentType;
    o.headers = std::move(headers_);
    o.data = std::move(body);
    o.keep = shared_from_this();
    session_->deliver(std::move(o));
  }

  void drop() override {
    int expected = kOpen;
    if (!state_.compare_exchange_strong(expected, kAnswered)) {
      expected = kStreaming;
      if (!state_.compare_exchange_strong(expected, kFinished)) return;
    }
    Out o;
    o.kind = Out::Kind::kDrop;
    o.keep = shared_from_this();
    session_->deliver(std::move(o));
  }

  bool startStream(int status, std::string_view contentType) override {
    int expected = kOpen;
    if (!state_.compare_exchange_strong(expected, kStreaming)) return false;
    Out o;
    o.kind = Out::Kind::kStreamHead;
    o.status = status;
    o.contentType = contentType;
    o.headers = std::move(headers_);
    session_->deliver(std::move(o));
    return true;
  }

  bool write(std::string chunk) override {
    if (state_.load() != kStreaming || session_->gone() || req_.ctx->done()) return false;
    Out o;
    o.kind = Out::Kind::kChunk;
    o.data = std::move(chunk);
    o.wait = std::make_shared<Out::Wait>();
    auto wait = o.wait;
    session_->deliver(std::move(o));
    return wait->done.wait(req_.ctx, 2 * session_->options().writeTimeout) && wait->ok.load();
  }

  void finish() override {
    int expected = kStreaming;
    if (!state_.compare_exchange_strong(expected, kFinished)) return;
    Out o;
    o.kind = Out::Kind::kStreamEnd;
    o.keep = shared_from_this();
    session_->deliver(std::move(o));
  }

 private:
  enum { kOpen, kAnswered, kStreaming, kFinished };
  std::shared_ptr<Session> session_;
  Request req_;
  std::vector<std::pair<std::string, std::string>> headers_;  // until the answer takes them
  std::atomic<int> state_{kOpen};
};

void Session::dispatch() {
  auto& msg = parser_->get();
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  parseTarget(req.target, req);
  for (const auto& f : msg) req.headers.add(std::string(f.name_string()), std::string(f.value()));
  req.body = std::move(msg.body().data);
  req.bodyCut = msg.body().cut;
  req.ctx = Context::background();  // cancelled by this connection: markClosed()
  version_ = msg.version();
  keepAlive_ = msg.keep_alive();
  isHead_ = msg.method() == bhttp::verb::head;
  reqCtx_ = req.ctx;
  parser_.reset();
  phase_ = Phase::kHandling;
  stream_.expires_never();

  auto ex = std::make_shared<ExchangeImpl>(shared_from_this(), std::move(req));
  inHandler_ = true;
  try {
    srv_.handler(ex);
  } catch (...) {
    ex->answer(500, kJson, jsonError("internal error"));
  }
  inHandler_ = false;
  ex.reset();  // unanswered: the exchange answers 500 itself
  if (!out_.empty()) return pump();
  watch();
}

void Session::pump() {
  if (writing_ || out_.empty() || phase_ == Phase::kClosed) return;
  current_ = std::move(out_.front());
  out_.pop_front();
  writing_ = true;
  stream_.expires_after(srv_.opts.writeTimeout);
  auto self = shared_from_this();
  switch (current_.kind) {
    case Out::Kind::kAnswer:
      return writeAnswer();
    case Out::Kind::kStreamHead:
      return writeStreamHead();
    case Out::Kind::kChunk:
      if (current_.data.empty() || isHead_) return onWritten({}, false);
      if (version_ < 11) {
        return asio::async_write(
            stream_, asio::buffer(current_.data),
            [self](beast::error_code ec, size_t) { self->onWritten(ec, false); });
      }
      return asio::async_write(
          stream_, bhttp::make_chunk(asio::buffer(current_.data)),
          [self](beast::error_code ec, size_t) { self->onWritten(ec, false); });
    case Out::Kind::kDrop: {
      writing_ = false;
      Out dropped = std::move(current_);  // released once the connection is closed
      current_ = Out();
      return hardClose();
    }
    case Out::Kind::kStreamEnd:
      if (version_ < 11 || isHead_) return onWritten({}, true);
      return asio::async_write(stream_, bhttp::make_chunk_last(),
                               [self](beast::error_code ec, size_t) { self->onWritten(ec, true); });
  }
}

template <class Message>
void Session::startHeader(Message& m) const {
  m.version(version_);
  int status = current_.status >= 100 && current_.status <= 999 ? current_.status : 500;
  m.result(static_cast<unsigned>(status));
  m.set(bhttp::field::content_type, current_.contentType);
  for (const auto& [name, value] : current_.headers) m.insert(name, value);
}

void Session::writeAnswer() {
  res_.emplace();
  auto& r = *res_;
  startHeader(r);
  keepAlive_ = keepAlive_ && !srv_.draining;
  r.keep_alive(keepAlive_);
  // An interim, 204 or 304 answer has neither a body nor a length: one the handler gave is
  // dropped.
  const unsigned status = r.result_int();
  if (status / 100 == 1 || status == 204 || status == 304) {
    current_.data.clear();
  } else if (isHead_) {
    r.content_length(current_.data.size());
  } else {
    r.body() = std::move(current_.data);
    r.prepare_payload();
  }
  bhttp::async_write(stream_, r, [self = shared_from_this()](beast::error_code ec, size_t) {
    self->onWritten(ec, true);
  });
}

void Session::writeStreamHead() {
  head_.emplace();
  auto& h = *head_;
  startHeader(h);
  streaming_ = true;
  if (version_ >= 11) {
    h.chunked(true);
  } else {
    keepAlive_ = false;  // the end of the answer is the end of the connection
  }
  keepAlive_ = keepAlive_ && !srv_.draining;
  h.keep_alive(keepAlive_);
  headWriter_.emplace(h);
  bhttp::async_write_header(
      stream_, *headWriter_,
      [self = shared_from_this()](beast::error_code ec, size_t) { self->onWritten(ec, false); });
}

void Session::onWritten(beast::error_code ec, bool final) {
  writing_ = false;
  Out done = std::move(current_);
  current_ = Out();
  res_.reset();
  if (done.wait) {
    done.wait->ok = !ec;
    done.wait->done.fire();
  }
  if (ec) return hardClose();
  if (final) {
    headWriter_.reset();
    head_.reset();
    if (phase_ == Phase::kRejecting) return lingerClose();
    return afterExchange();
  }
  pump();
  if (!writing_) watch();
}

}  // namespace

void Server::Impl::accept() {
  Executor ex = ios[nextIo++ % ios.size()]->get_executor();
  acceptor.async_accept(
      ex, [this](beast::error_code ec, Socket sock) { onAccept(ec, std::move(sock)); });
}

void Server::Impl::onAccept(beast::error_code ec, Socket sock) {
  if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
  if (ec) {
    // Out of descriptors or similar: try again shortly instead of spinning.
    acceptRetry.expires_after(std::chrono::milliseconds(50));
    acceptRetry.async_wait([this](beast::error_code e) {
      if (!e && acceptor.is_open()) accept();
    });
    return;
  }
  beast::error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  auto s = std::make_shared<Session>(*this, std::move(sock));
  {
    MutexLock l(mu);
    sessions.emplace(s.get(), s);
  }
  if (!draining) s->start();  // else it closes as it goes
  accept();
}

std::vector<std::shared_ptr<Session>> Server::Impl::liveSessions() {
  std::vector<std::shared_ptr<Session>> out;
  MutexLock l(mu);
  for (auto& [p, weak] : sessions) {
    if (auto s = weak.lock()) out.push_back(std::move(s));
  }
  return out;
}

void Server::Impl::released() {
  // Under the lock: the destructor, which waits for zero, must not finish between the count
  // and the notification.
  MutexLock l(mu);
  if (--exchanges == 0) cv.notifyAll();
}

Server::Server(ServerOptions opts, Handler handler)
    : impl_(std::make_unique<Impl>(std::move(opts), std::move(handler))) {}

Server::~Server() {
  bool started = false;
  {
    MutexLock l(impl_->mu);
    started = impl_->started;
  }
  shutdown(std::chrono::milliseconds(0));
  if (!started) return;
  {
    MutexLock l(impl_->mu);
    while (impl_->exchanges.load() > 0) impl_->cv.wait(impl_->mu);
  }
  impl_->work.clear();
  for (auto& t : impl_->threads) t.join();
}

Outcome Server::listen(const std::string& address, uint16_t port) {
  auto fail = [&](const beast::error_code& ec) {
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
    std::string why = ec.category() == boost::system::system_category()
                          ? socketErrorText(ec.value())
                          : ec.message();
    return Error("listen tcp " + address + ":" + std::to_string(port) + ": " + why);
  };
  beast::error_code ec;
  auto addr = asio::ip::make_address(address, ec);
  if (ec) return fail(ec);
  tcp::endpoint ep(addr, port);
  impl_->acceptor.open(ep.protocol(), ec);
  if (ec) return fail(ec);
  setExclusiveListenerOptions(impl_->acceptor.native_handle());
  impl_->acceptor.bind(ep, ec);
  if (ec) return fail(ec);
  impl_->acceptor.listen(impl_->opts.backlog, ec);
  if (ec) return fail(ec);
  impl_->port = impl_->acceptor.local_endpoint(ec).port();
  return Outcome();
}

int Server::port() const { return impl_->port; }

void Server::start() {
  {
    MutexLock l(impl_->mu);
    if (impl_->started) return;
    impl_->started = true;
  }
  asio::post(impl_->acceptor.get_executor(), [impl = impl_.get()] { impl->accept(); });
  for (auto& io : impl_->ios) {
    impl_->work.push_back(asio::make_work_guard(*io));
    impl_->threads.emplace_back([io = io.get()] {
      while (true) {
        try {
          io->run();
          return;
        } catch (...) {
          // A failing completion must not end the server's thread; go on serving.
        }
      }
    });
  }
}

bool Server::shutdown(std::chrono::milliseconds grace) {
  Impl& s = *impl_;
  {
    MutexLock l(s.mu);
    if (s.stopped) return s.exchanges.load() == 0;
    s.stopped = true;
    if (!s.started) {
      beast::error_code ignored;
      s.acceptor.close(ignored);
      return true;
    }
  }
  s.draining = true;
  asio::post(s.acceptor.get_executor(), [&s] {
    beast::error_code ignored;
    s.acceptor.close(ignored);
    s.acceptRetry.cancel();
  });
  for (auto& session : s.liveSessions()) session->drain();

  bool clean =
      waitFor(nullptr, s.mu, s.cv, nullptr, grace, [&s] { return s.exchanges.load() == 0; });
  // Requests still running are cancelled as their connections close. The I/O threads go on
  // until the destructor, so late answers of those requests still find their way out.
  for (auto& session : s.liveSessions()) session->abort();
  return clean;
}

size_t Server::inFlight() const { return impl_->exchanges.load(); }

}  // namespace mx::http
