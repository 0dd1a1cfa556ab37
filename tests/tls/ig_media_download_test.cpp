// Instagram media downloads from an HTTPS CDN of the test's own, whose answers come in pieces the
// test picks: the Base64 the download encodes as the body arrives is the whole body's however it
// was cut, and an answer that fails part way gives the error a plain request for it gets, with
// nothing cached.
#include <gtest/gtest.h>

#include <charconv>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/http_client.h"
#include "base/tasks.h"
#include "messenger/media.h"
#include "messenger/media_cache.h"
#include "messenger/media_in.h"
#include "sandbox/tls/https_server.h"
#include "tests/account/ig_fixture.h"

namespace mx {
namespace {

// A JPEG's first bytes, then a pattern.
std::string piecesJpeg() {
  std::string b("\xFF\xD8\xFF\xE0", 4);
  for (size_t i = 0; b.size() < 4000; ++i) b += static_cast<char>(i * 37 % 251);
  return b;
}

// "1,2,0" as numbers; what doesn't parse is left out.
std::vector<size_t> sizesOf(std::string_view text) {
  std::vector<size_t> out;
  while (!text.empty()) {
    const size_t comma = std::min(text.find(','), text.size());
    size_t n = 0;
    if (std::from_chars(text.data(), text.data() + comma, n).ec == std::errc()) out.push_back(n);
    text.remove_prefix(std::min(comma + 1, text.size()));
  }
  return out;
}

// The CDN, shared by the tests (making keys takes a moment):
//   /v/p.jpg?cuts=A,B,..  the JPEG streamed in pieces of A, B, ... bytes, the last repeated
//   &stop=N               ... and the connection dropped after N bytes
//   /v/p.jpg              the JPEG whole, with its length
//   /v/gone.jpg           403
//   /v/broken.jpg         500
//   /v/slow.jpg           a first piece, then nothing until the client leaves
class IGMediaOverHttps : public test::IGAccountTest {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    sandbox::HttpsOptions opts;
    opts.names = {"*.cdninstagram.com"};
    opts.caPath = dir_->path() / "ca.pem";
    auto started = sandbox::startHttpsServer(opts, &serve);
    ASSERT_TRUE(started.ok()) << started.error().text();
    server_ = started->release();
    tasks_ = new TaskGroup();
  }
  static void TearDownTestSuite() {
    delete tasks_;  // joins the writers first: they hold exchanges
    delete server_;
    delete dir_;
  }

  static void serve(std::shared_ptr<http::Exchange> ex) {
    const http::Request& req = ex->request();
    const std::string body = piecesJpeg();
    if (req.path == "/v/gone.jpg") return ex->answer(403, "text/html", "<html>expired</html>");
    if (req.path == "/v/broken.jpg") return ex->answer(500, "text/html", "<html>oops</html>");
    if (req.path == "/v/slow.jpg") {
      if (!ex->startStream(200, "image/jpeg")) return;
      tasks_->spawn([ex, body] {
        if (ex->write(body.substr(0, 100))) ex->request().ctx->sleep(std::chrono::seconds(30));
        ex->drop();
      });
      return;
    }
    if (req.path != "/v/p.jpg") return ex->answer(404, "text/plain", "");
    const std::vector<size_t> cuts = sizesOf(req.queryParam("cuts"));
    if (cuts.empty()) return ex->answer(200, "image/jpeg", body);
    size_t stop = body.size();
    if (req.query.contains("stop")) stop = sizesOf(req.queryParam("stop")).at(0);
    if (!ex->startStream(200, "image/jpeg")) return;
    // Each write waits for the server's thread, which runs this handler.
    tasks_->spawn([ex, body, cuts, stop] {
      for (size_t at = 0, i = 0; at < stop; ++i) {
        const size_t n = std::min(cuts[std::min(i, cuts.size() - 1)], stop - at);
        if (!ex->write(body.substr(at, n))) return;
        at += n;
      }
      if (stop < body.size()) return ex->drop();
      ex->finish();
    });
  }

  IGMediaOverHttps() {
    IGMediaSettings s;
    s.caFile = caFile();
    s.hostRoutes = "*.cdninstagram.com=127.0.0.1:" + std::to_string(server_->port());
    host.useIGMedia(s);
  }

  static std::string caFile() { return (dir_->path() / "ca.pem").string(); }

  void addPhoto(const std::string& id, const std::string& link) {
    MutexLock l(acc->store().mu);
    Msg m;
    m.setId(id);
    m.setKind("photo");
    m.setPhoto(link);
    acc->store().addMsg(acc->store().thread("t1"), m);
  }

  // What a plain request for the link fails with, as the media route words it.
  static std::string plainFailure(const std::string& link) {
    HttpClient http(
        HttpClientOptions{caFile(), {{"*.cdninstagram.com", "127.0.0.1", server_->port()}}});
    HttpRequest req;
    req.url = link;
    auto r = http.send(Context::background(), req);
    if (!r) return Error::wrap("Không tải được ảnh: ", r.error()).text();
    return "status " + std::to_string(r->status);
  }

  static inline test::TempDir* dir_ = nullptr;
  static inline sandbox::HttpsServer* server_ = nullptr;
  static inline TaskGroup* tasks_ = nullptr;
};

TEST_F(IGMediaOverHttps, EncodedAsItArrivesWhateverThePiecesAndNothingCachedOnFailure) {
  const std::string cdn = "https://scontent.cdninstagram.com/v/";
  struct Case {
    const char* name;
    std::string path;
    bool whole;  // else it fails part way, as a plain request does
  };
  const Case cases[] = {
      {"whole, with its length", "p.jpg", true},
      {"one byte at a time, then long pieces", "p.jpg?cuts=1,1,1,1,1,1,1,700", true},
      {"pieces ending at each offset mod 3", "p.jpg?cuts=1,2,3,4,5,6,7,8,9,10,11,12,13,14,998",
       true},
      {"empty pieces between", "p.jpg?cuts=2,0,2,0,0,2,0,1000", true},
      {"dropped after a whole group", "p.jpg?cuts=5,4,1000&stop=2400", false},
      {"dropped one byte into a group", "p.jpg?cuts=5,4,1000&stop=2401", false},
      {"dropped two bytes into a group", "p.jpg?cuts=1,1000&stop=2402", false},
  };
  const std::string jpeg = piecesJpeg();
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "m" + std::to_string(n++);
    addPhoto(id, cdn + c.path);
    auto got = messenger::media(*acc, Context::background(), "t1", id);
    if (c.whole) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got->bytes, jpeg) << c.name;
      EXPECT_EQ(got->mime, "image/jpeg") << c.name;
      ASSERT_TRUE(got->b64) << c.name;
      EXPECT_EQ(*got->b64, base64Of(jpeg)) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text(), plainFailure(cdn + c.path)) << c.name;
    }
    ASSERT_TRUE(noTaskRuns()) << c.name;  // the entry is written on a task of the account's
    EXPECT_EQ(readCachedMedia(acc->dir, id), c.whole ? std::optional(jpeg) : std::nullopt)
        << c.name;
  }
  // An answer other than 200 is today's message, its body neither kept nor cached; a download
  // still under way when the caller's deadline comes ends there, with nothing cached either.
  struct Refusal {
    const char* id;
    const char* path;
    const char* error;  // a prefix of the error
  } refusals[] = {
      {"gone", "gone.jpg", "Không tải được ảnh (mã 403), link có thể đã hết hạn"},
      {"broken", "broken.jpg", "Không tải được ảnh (mã 500), link có thể đã hết hạn"},
      {"slow", "slow.jpg", "Không tải được ảnh: "},
  };
  for (const auto& r : refusals) {
    addPhoto(r.id, cdn + r.path);
    auto got = messenger::media(
        *acc, Context::withTimeout(Context::background(), std::chrono::milliseconds(500)), "t1",
        r.id);
    ASSERT_FALSE(got) << r.id;
    EXPECT_EQ(got.error().text().rfind(r.error, 0), 0u) << got.error().text();
    ASSERT_TRUE(noTaskRuns()) << r.id;
    EXPECT_FALSE(readCachedMedia(acc->dir, r.id)) << r.id;
  }
}

}  // namespace
}  // namespace mx
