// mxsandbox: a fake of the Messenger service for development, demos and end-to-end tests.
//   mxsandbox [--host 127.0.0.1] [--port 8015] [--seed demo] [--threads 64] [--ping-ms 2000]
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "base/process.h"
#include "sandbox/server/routes.h"
#include "sandbox/server/world.h"

namespace {

struct Options {
  std::string host = "127.0.0.1";
  int port = 8015;
  std::string seed;
  int threads = 64;
  int pingMs = 2000;
};

int usage() {
  std::fprintf(stderr,
               "usage: mxsandbox [--host ADDR] [--port N] [--seed demo] [--threads N] "
               "[--ping-ms N]\n");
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
      if (!parseInt(v, 4, 4096, o.threads)) return usage();
    } else if (a == "--ping-ms") {
      if (!parseInt(v, 50, 600000, o.pingMs)) return usage();
    } else {
      return usage();
    }
  }

  mx::blockStopSignals();
  httplib::Server svr;
  svr.new_task_queue = [n = o.threads] { return new httplib::ThreadPool(n); };
  svr.set_tcp_nodelay(true);
  svr.set_keep_alive_max_count(1'000'000);
  svr.set_payload_max_length(64u << 20);
  int port = o.port == 0 ? svr.bind_to_any_port(o.host) : o.port;
  if (o.port != 0 && !svr.bind_to_port(o.host, o.port)) port = -1;
  if (port <= 0) {
    std::fprintf(stderr, "mxsandbox: cannot listen on %s:%d\n", o.host.c_str(), o.port);
    return 1;
  }
  std::string base = "http://" + o.host + ":" + std::to_string(port);
  int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  mx::sandbox::World world(now, base);
  if (o.seed == "demo") mx::sandbox::seedDemo(world, now);
  mx::sandbox::installMessengerRoutes(svr, world, {o.pingMs});
  mx::sandbox::installControlRoutes(svr, world);

  std::thread server([&] { svr.listen_after_bind(); });
  for (int i = 0; i < 2000 && !svr.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::fprintf(stderr, "mxsandbox listening on %s\n", base.c_str());
  if (o.seed == "demo") {
    std::fprintf(stderr,
                 "demo login cookies: c_user=100001; xs=demo-xs-100001; datr=demo-datr-sandbox\n");
  }

  mx::waitForStop(false);
  world.shutdown();  // ends live streams and slow answers
  svr.stop();
  server.join();
  std::fprintf(stderr, "mxsandbox stopped\n");
  return 0;
}
