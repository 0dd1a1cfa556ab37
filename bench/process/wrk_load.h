// wrk run as a child process against one URL of mxbridge, to load it while something else is
// measured: started with a generous time bound, ended when the measurement is done.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/child_process.h"

namespace mx::bench {

// The path of an executable `name` found on PATH, or "" when there is none.
std::string findOnPath(const std::string& name);

// What wrk printed at the end of its run.
struct WrkSummary {
  bool ok = false;  // wrk ended cleanly and printed its summary
  double requestsPerSec = 0;
  long requests = 0;
  long errors = 0;  // non-2xx/3xx answers and socket errors together
  double p50Ms = 0, p99Ms = 0;
  std::string output;  // everything wrk printed, for a run that went wrong
};

// The summary in wrk's output (as printed with --latency).
WrkSummary parseWrkOutput(const std::string& text);

class WrkLoad {
 public:
  // Starts `wrk --latency -tTHREADS -cCONNECTIONS -dMAX` on url with the internal key header.
  WrkLoad(const std::string& wrk, const std::string& url, const std::string& key, int threads,
          int connections, std::chrono::seconds max);
  ~WrkLoad();
  WrkLoad(const WrkLoad&) = delete;
  WrkLoad& operator=(const WrkLoad&) = delete;

  bool running();
  // Ends the run with SIGINT, on which wrk prints its summary as after a full run.
  WrkSummary stop();

 private:
  std::unique_ptr<ChildProcess> proc_;
};

}  // namespace mx::bench
