// mxeventsink: prints the events mxbridge posts, one JSON text per line on standard output, so
// a developer can watch them (scripts/run.sh points EVENT_URL here).
//   mxeventsink [--port 8016]
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "base/http_server.h"
#include "base/process.h"

int main(int argc, char** argv) {
  int port = 8016;
  if (argc == 3 && std::string(argv[1]) == "--port") {
    char* end = nullptr;
    long v = std::strtol(argv[2], &end, 10);
    // Refuses an empty argument, trailing characters as in "80x", and numbers out of range;
    // setting argc to 0 leads to the usage text below.
    if (!*argv[2] || *end || v < 0 || v > 65535) argc = 0;
    port = static_cast<int>(v);
  }
  if (argc != 1 && argc != 3) {
    std::fprintf(stderr, "usage: mxeventsink [--port N]\n");
    return 2;
  }

  mx::blockStopSignals();
  // Declared before the server, whose handler refers to it, so it is destroyed after it. Holding
  // it across the three calls keeps each body and its newline together.
  std::mutex out;
  mx::http::ServerOptions so;
  so.ioThreads = 1;
  auto svr = std::make_unique<mx::http::Server>(
      so, [&out](std::shared_ptr<mx::http::Exchange> ex) {
        const std::string& body = ex->request().body;
        {
          std::lock_guard<std::mutex> l(out);
          std::fwrite(body.data(), 1, body.size(), stdout);
          std::fputc('\n', stdout);
          // Without the flush, output sent to a pipe would sit in the buffer instead of showing up
          // per event.
          std::fflush(stdout);
        }
        ex->answer(200, "application/json", "{}");
      });
  if (auto st = svr->listen("127.0.0.1", static_cast<uint16_t>(port)); !st.ok()) {
    std::fprintf(stderr, "mxeventsink: cannot listen on port %d: %s\n", port,
                 st.error().text().c_str());
    return 1;
  }
  // Asks the server for the port, since --port 0 passes the check above and leaves the choice to
  // the system.
  std::fprintf(stderr, "mxeventsink listening on http://127.0.0.1:%d/events\n", svr->port());
  svr->start();
  mx::waitForStop(false);
  svr->shutdown(std::chrono::seconds(1));
  return 0;
}
