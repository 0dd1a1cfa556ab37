// mxsandbox: a fake of the Messenger service for development, demos and end-to-end tests.
//   mxsandbox [--host 127.0.0.1] [--port 8015] [--seed demo] [--threads 2] [--ping-ms 2000]
//             [--live-log 1000] [--ig-cdn-url URL] [--ig-https-port N --ig-ca-file PATH]
// With --ig-https-port, the Instagram media CDN is also served over HTTPS on that port (0: any
// free one) for the names *.cdninstagram.com and *.fbcdn.net, under a certificate authority made
// at start whose certificate goes to --ig-ca-file.
// It stops on an interrupt or termination signal and, with EXIT_ON_STDIN_EOF=1 in its
// environment, on the end of its standard input (how a Windows parent stops it).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/fs.h"
#include "base/http_server.h"
#include "base/process.h"
#include "base/tasks.h"
#include "sandbox/server/ig_cdn.h"
#include "sandbox/server/ig_world.h"
#include "sandbox/server/live_streams.h"
#include "sandbox/server/routes.h"
#include "sandbox/server/world.h"
#include "sandbox/tls/https_server.h"

namespace {

struct Options {
  std::string host = "127.0.0.1";
  int port = 8015;
  std::string seed;
  int threads = 2;  // I/O threads; waiting requests and streams hold none
  int pingMs = 2000;
  int liveLog = static_cast<int>(mx::sandbox::World::kDefaultLiveLog);
  // Where Instagram message media point; "{http}" stands for this server's own address.
  std::string igCdn = "https://scontent.cdninstagram.com";
  int igHttpsPort = -1;  // -1: no HTTPS listener
  std::string igCaFile;
};

int usage() {
  std::fprintf(stderr,
               "usage: mxsandbox [--host ADDR] [--port N] [--seed demo] [--threads N] "
               "[--ping-ms N] [--live-log N] [--ig-cdn-url URL] "
               "[--ig-https-port N --ig-ca-file PATH]\n");
  return 2;
}

bool parseInt(const char* s, int lo, int hi, int& out) {
  char* end = nullptr;
  long v = std::strtol(s, &end, 10);
  if (!*s || *end || v < lo || v > hi) return false;
  out = static_cast<int>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (!v) return usage();
    ++i;
    if (a == "--host") {
      o.host = v;
    } else if (a == "--port") {
      if (!parseInt(v, 0, 65535, o.port)) return usage();
    } else if (a == "--seed") {
      o.seed = v;
      if (o.seed != "demo" && o.seed != "none") return usage();
    } else if (a == "--threads") {
      if (!parseInt(v, 1, 64, o.threads)) return usage();
    } else if (a == "--ping-ms") {
      if (!parseInt(v, 50, 600000, o.pingMs)) return usage();
    } else if (a == "--live-log") {
      if (!parseInt(v, 1, 1000000, o.liveLog)) return usage();
    } else if (a == "--ig-cdn-url") {
      o.igCdn = v;
      while (!o.igCdn.empty() && o.igCdn.back() == '/') o.igCdn.pop_back();
      if (o.igCdn.empty()) return usage();
    } else if (a == "--ig-https-port") {
      if (!parseInt(v, 0, 65535, o.igHttpsPort)) return usage();
    } else if (a == "--ig-ca-file") {
      o.igCaFile = v;
    } else {
      return usage();
    }
  }
  if ((o.igHttpsPort >= 0) != !o.igCaFile.empty()) return usage();

  mx::blockStopSignals();
  mx::TaskGroup tasks;  // requests that may wait run here
  mx::sandbox::Router router;
  mx::http::ServerOptions so;
  so.ioThreads = o.threads;
  so.writeTimeout = std::chrono::seconds(30);  // a live client that stops reading is dropped
  auto svr = std::make_unique<mx::http::Server>(so, router.handler(tasks));
  if (auto st = svr->listen(o.host, static_cast<uint16_t>(o.port)); !st.ok()) {
    std::fprintf(stderr, "mxsandbox: cannot listen on %s:%d: %s\n", o.host.c_str(), o.port,
                 st.error().text().c_str());
    return 1;
  }
  std::string base = "http://" + o.host + ":" + std::to_string(svr->port());
  int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  mx::sandbox::World world(now, base, static_cast<size_t>(o.liveLog));
  if (auto at = o.igCdn.find("{http}"); at != std::string::npos) o.igCdn.replace(at, 6, base);
  mx::sandbox::IGWorld ig(world, o.igCdn);
  if (o.seed == "demo") {
    mx::sandbox::seedDemo(world, now);
    mx::sandbox::seedIGDemo(ig, now);
  }
  mx::sandbox::LiveStreams live(world, std::chrono::milliseconds(o.pingMs));
  world.setLiveListener([&live](uint64_t id) { live.wake(id); });
  mx::sandbox::addMessengerRoutes(router, world, live);
  mx::sandbox::addControlRoutes(router, world);
  mx::sandbox::addSecureRoutes(router, world, live);
  mx::sandbox::addSecureControlRoutes(router, world);
  mx::sandbox::addIGRoutes(router, ig, live);
  mx::sandbox::addIGControlRoutes(router, ig);
  std::unique_ptr<mx::sandbox::HttpsServer> cdn;
  if (o.igHttpsPort >= 0) {
    mx::sandbox::HttpsOptions ho;
    ho.names = {"*.cdninstagram.com", "*.fbcdn.net", "localhost"};
    ho.caPath = mx::pathFromUtf8(o.igCaFile);
    ho.address = o.host;
    ho.port = static_cast<uint16_t>(o.igHttpsPort);
    ho.server.writeTimeout = std::chrono::seconds(30);
    auto started = mx::sandbox::startHttpsServer(
        std::move(ho), [&tasks](const std::shared_ptr<mx::http::Exchange>& ex) {
          // A slow or huge answer waits on a task, not on the listener's thread.
          tasks.spawn([ex] { mx::sandbox::serveIGCdn(ex, ex->request().path, ""); });
        });
    if (!started) {
      std::fprintf(stderr, "mxsandbox: cannot serve the media CDN over HTTPS: %s\n",
                   started.error().text().c_str());
      return 1;
    }
    cdn = std::move(*started);
  }
  // Told before the first answer, so whoever sees the server answer has seen these lines.
  std::fprintf(stderr, "mxsandbox listening on %s\n", base.c_str());
  if (cdn) std::fprintf(stderr, "media CDN over HTTPS on port %d\n", cdn->port());
  if (o.seed == "demo") {
    std::fprintf(stderr,
                 "demo login cookies: c_user=100001; xs=demo-xs-100001; datr=demo-datr-sandbox\n"
                 "demo Instagram cookies: csrftoken=democsrfsandbox; ds_user_id=5000000001; "
                 "sessionid=5000000001%%3Ademo%%3A27\n");
  }
  svr->start();

  const char* exitOnEof = std::getenv("EXIT_ON_STDIN_EOF");
  mx::waitForStop(exitOnEof && std::strcmp(exitOnEof, "1") == 0);
  world.shutdown();  // ends live streams and slow answers
  svr->shutdown(std::chrono::seconds(2));
  if (cdn) cdn->shutdown(std::chrono::seconds(2));
  live.stop();
  tasks.joinAll();
  cdn.reset();
  svr.reset();      // no handler runs after this
  tasks.joinAll();  // nor any task it started
  world.setLiveListener({});
  std::fprintf(stderr, "mxsandbox stopped\n");
  return 0;
}
