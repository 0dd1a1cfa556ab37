// The HTTP client against mxsandbox's HTTPS listener: the test authority's certificate is
// trusted only when the client is told to, only the names the certificate holds verify, a
// route sends a CDN name to the loopback listener, redirects stay answers, size caps and time
// limits hold through TLS, and bytes that aren't TLS don't hurt the listener.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "base/fs.h"
#include "base/http_client.h"
#include "base/tasks.h"
#include "sandbox/tls/https_server.h"
#include "sandbox/tls/test_ca.h"
#include "tests/support/eventually.h"
#include "tests/support/raw_connection.h"
#include "tests/support/temp_dir.h"

namespace mx::sandbox {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMiB = 1u << 20;

#ifdef _WIN32
// curl's Schannel checks a server against a CA file's authorities by its DNS names alone, so an
// https URL naming an IP address never verifies there; the service fetches by name.
constexpr bool kIpNamesVerify = false;
#else
constexpr bool kIpNamesVerify = true;
#endif

// The listener with a few routes, shared by the tests (making keys takes a moment).
//   /hello        200, names the Host it was asked for
//   /found        302 to /hello
//   /bytes?mib=N  N MiB streamed, made as they are written
//   /slow?ms=N    200 after N ms, unless the client leaves first
class HttpsListener : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    tasks_ = new TaskGroup();
    HttpsOptions opts;
    opts.names = {"*.cdninstagram.com", "*.fbcdn.net", "localhost", "127.0.0.1"};
    opts.caPath = dir_->path() / "ca.pem";
    opts.handshakeTimeout = 500ms;
    auto started = startHttpsServer(opts, &serve);
    ASSERT_TRUE(started.ok()) << started.error().text();
    server_ = started->release();
  }

  static void TearDownTestSuite() {
    delete tasks_;  // joins the slow answers first: they hold exchanges
    delete server_;
    delete dir_;
  }

  static void serve(std::shared_ptr<http::Exchange> ex) {
    const http::Request& req = ex->request();
    if (req.path == "/hello") {
      ex->answer(200, "text/plain", "hello " + std::string(req.headers.get("Host")));
    } else if (req.path == "/found") {
      ex->setHeader("Location", "/hello");
      ex->answer(302, "text/plain", "");
    } else if (req.path == "/bytes") {
      size_t mib = std::stoul(std::string(req.queryParam("mib")));
      ex->startStream(200, "application/octet-stream");
      tasks_->spawn([ex, mib] {
        for (size_t i = 0; i < mib && ex->write(std::string(kMiB, 'x')); ++i) {
        }
      });
    } else if (req.path == "/slow") {
      auto ms = std::chrono::milliseconds(std::stoi(std::string(req.queryParam("ms"))));
      tasks_->spawn([ex, ms] {
        if (ex->request().ctx->sleep(ms)) {
          ex->answer(200, "text/plain", "late");
        } else {
          ++slowCancelled_;
        }
      });
    } else {
      ex->answer(404, "text/plain", "");
    }
  }

  static std::string caFile() { return (dir_->path() / "ca.pem").string(); }
  static int port() { return server_->port(); }

  // A client that trusts the test authority and sends the CDN's names to the listener.
  static HttpClientOptions trusting() {
    HttpClientOptions o;
    o.caFile = caFile();
    o.routes = {{"*.cdninstagram.com", "127.0.0.1", port()},
                {"*.fbcdn.net", "127.0.0.1", port()},
                {"*.example.com", "127.0.0.1", port()}};
    return o;
  }

  static HttpRequest get(std::string url) {
    HttpRequest req;
    req.url = std::move(url);
    req.timeout = 30s;
    return req;
  }

  static inline test::TempDir* dir_ = nullptr;
  static inline TaskGroup* tasks_ = nullptr;
  static inline HttpsServer* server_ = nullptr;
  static inline std::atomic<int> slowCancelled_{0};
};

// The certificate names the CDN's wildcards, localhost and 127.0.0.1; a wildcard covers one
// label, and a name it doesn't hold fails as a network error even when routed here.
TEST_F(HttpsListener, OnlyTheNamesTheCertificateHoldsVerify) {
  struct Case {
    std::string url;
    bool ok;
  };
  const std::string p = std::to_string(port());
  const Case cases[] = {
      {"https://scontent-xx.cdninstagram.com/hello", true},
      {"https://SCONTENT-XX.cdninstagram.com/hello", true},
      {"https://static.xx.fbcdn.net:8443/hello", false},  // two labels under *.fbcdn.net
      {"https://video.fbcdn.net/hello", true},
      {"https://localhost:" + p + "/hello", true},
      {"https://127.0.0.1:" + p + "/hello", kIpNamesVerify},
      {"https://cdn.example.com/hello", false},
      {"https://cdninstagram.com/hello", false},  // the wildcard needs a label
  };
  HttpClientOptions o = trusting();
  o.routes.push_back({"cdninstagram.com", "127.0.0.1", port()});
  HttpClient http(o);
  for (const auto& c : cases) {
    auto r = http.send(Context::background(), get(c.url));
    if (!c.ok) {
      ASSERT_FALSE(r.ok()) << c.url;
      EXPECT_EQ(r.error().kind(), ErrKind::kNetwork) << c.url << ": " << r.error().text();
      EXPECT_NE(r.error().text().find("SSL"), std::string::npos) << r.error().text();
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.url << ": " << r.error().text();
    EXPECT_EQ(r->status, 200) << c.url;
    EXPECT_TRUE(r->body.starts_with("hello ")) << c.url << ": " << r->body;
  }
  // The route changes where the client connects, not the name it asks for.
  auto r = http.send(Context::background(), get("https://scontent-xx.cdninstagram.com/hello"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->body, "hello scontent-xx.cdninstagram.com");
}

// Without the authority's file the system's store decides, and it doesn't know the test
// authority; another authority's file, or one that can't be read, trusts nothing of it.
TEST_F(HttpsListener, TheTestAuthorityIsTrustedOnlyWhenGiven) {
  auto other = makeTestCertificates({"localhost"});
  ASSERT_TRUE(other.ok()) << other.error().text();
  const auto otherFile = dir_->path() / "other-ca.pem";
  ASSERT_TRUE(writeFileSynced(otherFile, other->caPem).ok());
  struct Case {
    const char* what;
    std::string caFile;
  };
  const Case cases[] = {
#ifndef _WIN32
      // Wine's Schannel accepts any certificate when the caller leaves the checks to it, as curl
      // does with the system's store; only a CA file makes curl check the chain itself.
      {"system store", ""},
#endif
      {"another authority", otherFile.string()},
      {"missing file", (dir_->path() / "none.pem").string()},
  };
  for (const auto& c : cases) {
    HttpClientOptions o = trusting();
    o.caFile = c.caFile;
    HttpClient http(o);
    auto r = http.send(Context::background(), get("https://scontent-xx.cdninstagram.com/hello"));
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().kind(), ErrKind::kNetwork) << c.what << ": " << r.error().text();
    EXPECT_NE(r.error().text().find("SSL"), std::string::npos) << r.error().text();
  }
}

TEST_F(HttpsListener, ARedirectIsAnAnswerNotFollowed) {
  HttpClient http(trusting());
  auto r = http.send(Context::background(), get("https://scontent-xx.cdninstagram.com/found"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->headers["location"], "/hello");
  EXPECT_EQ(r->body, "");
}

// A streamed answer larger than the cap fails the request whichever way it is read; one
// within it arrives whole, however large.
TEST_F(HttpsListener, BodiesOverTheCapFailAndLargeOnesArriveWhole) {
  HttpClient http(trusting());
  HttpRequest req = get("https://video.fbcdn.net/bytes?mib=3");
  req.maxBytes = 2 * kMiB;
  auto whole = http.send(Context::background(), req);
  ASSERT_FALSE(whole.ok());
  EXPECT_EQ(whole.error().kind(), ErrKind::kBadResponse) << whole.error().text();
  EXPECT_NE(whole.error().text().find("too large"), std::string::npos) << whole.error().text();
  auto streamed = http.stream(Context::background(), req, [](std::string_view) { return true; });
  ASSERT_FALSE(streamed.ok());
  EXPECT_EQ(streamed.error().kind(), ErrKind::kBadResponse) << streamed.error().text();

  req = get("https://video.fbcdn.net/bytes?mib=81");
  req.maxBytes = 100 * kMiB;
  size_t got = 0;
  bool allX = true;
  auto big = http.stream(Context::background(), req, [&](std::string_view d) {
    got += d.size();
    allX = allX && d.find_first_not_of('x') == std::string_view::npos;
    return true;
  });
  ASSERT_TRUE(big.ok()) << big.error().text();
  EXPECT_EQ(*big, 200);
  EXPECT_EQ(got, 81 * kMiB);
  EXPECT_TRUE(allX);
}

// A slow answer within the time limit arrives; past it the client gives up, and its leaving
// reaches the handler through TLS as the end of the request's context.
TEST_F(HttpsListener, SlowAnswersMeetTheTimeLimit) {
  HttpClient http(trusting());
  HttpRequest req = get("https://scontent-xx.cdninstagram.com/slow?ms=300");
  req.timeout = 10s;
  auto r = http.send(Context::background(), req);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->body, "late");

  const int before = slowCancelled_.load();
  req = get("https://scontent-xx.cdninstagram.com/slow?ms=20000");
  req.timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  auto late = http.send(Context::background(), req);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().kind(), ErrKind::kDeadline) << late.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(test::eventually([&] { return slowCancelled_.load() > before; }))
      << "the handler never learned that the client left";
}

// Plain HTTP, junk, a cut-short handshake or silence: the listener closes the connection
// (silence after the handshake time-out) and goes on serving.
TEST_F(HttpsListener, BytesThatAreNotTlsCloseTheirConnectionOnly) {
  const std::string cases[] = {
      "GET /hello HTTP/1.1\r\nHost: localhost\r\n\r\n", std::string(4096, '\0'),
      "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03",  // a ClientHello's first bytes, then none
      "\x16\x03\x03\xff\xff" + std::string(64, '\xff'), "",
  };
  for (const auto& bytes : cases) {
    test::RawConnection raw(port(), bytes);
    ASSERT_TRUE(raw.connected());
    EXPECT_TRUE(raw.waitClosed(5s)) << "case of " << bytes.size() << " bytes";
  }
  HttpClient http(trusting());
  auto r = http.send(Context::background(), get("https://scontent-xx.cdninstagram.com/hello"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 200);
}

TEST(TestCertificates, NamesThatAreNeitherHostsNorAddressesAreRefused) {
  const std::vector<std::string> bad[] = {
      {}, {""}, {"a b.com"}, {"a.com,DNS:b.com"}, {"*"}, {"x.*.com"}, {"a..com"}, {".a.com"},
  };
  for (const auto& names : bad) {
    auto c = makeTestCertificates(names);
    EXPECT_FALSE(c.ok()) << (names.empty() ? "(none)" : names.front());
  }
}

}  // namespace
}  // namespace mx::sandbox
