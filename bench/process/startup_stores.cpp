// Start-up with full stores: a fresh mxbridge on a data directory holding STORES accounts
// (default 20), each with a copy of the full store (400 chats x 300/150 messages). Prints, per
// run, the time from starting the process until it answers GET /status, until every account's
// GET /dialogs lists its chats, and the resident memory then and at its peak; and the same for an
// empty data directory, whose time to listening is subtracted to give the stores' own start-up
// time. With ANCHOR=path-to-coldload (the anchors' simdjson loader), also times that program's
// whole run on one store file, and on all of them two at a time.
//   build/bench/startup_stores            (STORES=20 RUNS=3 by default)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/child_process.h"
#include "base/net.h"
#include "bench/process/accounts.h"
#include "bench/support/full_store.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// The most resident memory the process has had (kB), from /proc/PID/status; -1 if unknown.
long peakRssKb(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

struct StartTimes {
  double listening = -1, allDialogs = -1;
  long rssKb = -1, peakKb = -1;
  int threads = -1;
};

// Starts mxbridge on dataDir and times it until it listens and until each of accs lists chats.
StartTimes startOnce(const fs::path& dataDir, const std::vector<std::string>& accs) {
  StartTimes out;
  const int port = mx::freeLoopbackPort();
  const std::map<std::string, std::string> headers{{"X-Internal-Key", "k"}};
  auto start = Clock::now();
  mx::ChildProcess proc(MX_BRIDGE_BIN, {},
                        {{"INTERNAL_KEY", "k"},
                         {"DATA_DIR", mx::pathToUtf8(dataDir)},
                         {"MESSENGER_PORT", std::to_string(port)},
                         {"LOG_LEVEL", mx::bench::logLevel()}});
  const auto deadline = start + std::chrono::seconds(120);
  while (Clock::now() < deadline && mx::test::running(proc)) {
    if (mx::test::httpCall(port, "GET", "/status", {}, headers).status == 200) {
      out.listening = msSince(start);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (out.listening < 0) return out;
  std::vector<bool> listed(accs.size(), false);
  size_t left = accs.size();
  while (left > 0 && Clock::now() < deadline) {
    for (size_t i = 0; i < accs.size(); ++i) {
      if (listed[i]) continue;
      auto a = mx::test::httpCall(port, "GET", "/dialogs?acc=" + accs[i], {}, headers);
      if (a.status == 200 && a.body.starts_with("[{")) {
        listed[i] = true;
        --left;
      }
    }
    if (left > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (left == 0) out.allDialogs = msSince(start);
  auto c = mx::bench::countersOf(proc.pid());
  out.rssKb = c.rssKb;
  out.peakKb = peakRssKb(proc.pid());
  out.threads = c.threads;
  mx::test::stopProcess(proc);
  return out;
}

// Whole runs of the anchor over files, `parallel` at a time; ms.
double anchorRun(const std::string& anchor, const std::vector<fs::path>& files, size_t parallel) {
  auto start = Clock::now();
  for (size_t i = 0; i < files.size(); i += parallel) {
    std::vector<std::unique_ptr<mx::ChildProcess>> running;
    for (size_t k = i; k < std::min(files.size(), i + parallel); ++k) {
      running.push_back(std::make_unique<mx::ChildProcess>(
          anchor, std::vector<std::string>{mx::pathToUtf8(files[k])},
          std::map<std::string, std::string>{}));
    }
    for (auto& p : running) p->wait(std::chrono::minutes(2));
  }
  return msSince(start);
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const int stores = mx::bench::envInt("STORES", 20);
  const int runs = mx::bench::envInt("RUNS", 3);
  mx::test::TempDir tmp;
  const fs::path tmpl = tmp.path() / "template";
  fs::create_directories(tmpl);
  if (!mx::bench::writeFullStore(tmpl))
    return std::fprintf(stderr, "could not write the full store\n"), 1;
  const fs::path full = tmp.path() / "full", empty = tmp.path() / "empty";
  std::vector<std::string> accs;
  std::vector<fs::path> files;
  fs::create_directories(empty / "acc");
  for (int i = 0; i < stores; ++i) {
    accs.push_back("full" + std::to_string(i));
    fs::create_directories(full / "acc" / accs.back());
    files.push_back(full / "acc" / accs.back() / "store.json");
    fs::copy_file(tmpl / "store.json", files.back());
  }
  const double fileMB = static_cast<double>(fs::file_size(files[0])) / (1 << 20);
  std::printf("%d stores of %.1f MiB each\n", stores, fileMB);

  std::vector<double> bare, listen, dialogs, anchorOne, anchorAll;
  const char* anchor = std::getenv("ANCHOR");
  for (int r = 0; r < runs; ++r) {
    StartTimes e = startOnce(empty, {});
    StartTimes f = startOnce(full, accs);
    bare.push_back(e.listening);
    listen.push_back(f.listening);
    dialogs.push_back(f.allDialogs);
    std::printf(
        "run %d: empty: listening %.0f ms | %d stores: listening %.0f ms, every /dialogs %.0f ms, "
        "RSS %.0f MiB (peak %.0f MiB), %d threads\n",
        r + 1, e.listening, stores, f.listening, f.allDialogs, f.rssKb / 1024.0, f.peakKb / 1024.0,
        f.threads);
    if (anchor != nullptr) {
      anchorOne.push_back(anchorRun(anchor, {files[0]}, 1));
      anchorAll.push_back(anchorRun(anchor, files, 2));
      std::printf("       anchor: one file %.0f ms, %d files two at a time %.0f ms\n",
                  anchorOne.back(), stores, anchorAll.back());
    }
  }
  std::printf(
      "median: empty listening %.0f ms; %d stores: listening %.0f ms (+%.0f ms), every "
      "/dialogs %.0f ms\n",
      median(bare), stores, median(listen), median(listen) - median(bare), median(dialogs));
  if (anchor != nullptr) {
    std::printf("median anchor: one file %.0f ms, all files %.0f ms\n", median(anchorOne),
                median(anchorAll));
  }
  return 0;
}
