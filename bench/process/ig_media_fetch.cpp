// Instagram media fetch: GET /media of a photo mxbridge has not cached yet, downloaded from
// mxsandbox's HTTPS media CDN, against a bare HTTPS GET of the same file from this process with
// the same client library, authority file and route, in alternation. Each round delivers a new
// photo message with a link of its own, so mxbridge's media cache never answers.
//   build/bench/ig_media_fetch        (ROUNDS=60, BYTES=10485760 by default; ROUND_TIMES=1
//                                      prints each round)
// The GET /media time runs from the request until its whole answer (the Base64 JSON) is read,
// through the same client library; the bare time until the whole body is in memory. mxbridge
// writes its cache entry after answering: each round waits for it, untimed, so neither side
// runs beside that write. ratio = bare / media: the share of the bare GET's throughput that
// /media keeps.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/http_client.h"
#include "base/mime_sniff.h"
#include "bench/process/accounts.h"
#include "messenger/media_cache.h"

namespace {

using Steady = std::chrono::steady_clock;
using nlohmann::json;

double msSince(Steady::time_point t) {
  return std::chrono::duration<double, std::milli>(Steady::now() - t).count();
}

// The HTTPS port mxsandbox printed, or 0.
int cdnPortOf(mx::test::SandboxProcess& sb) {
  std::smatch m;
  const std::string err = sb.process().stderrText();
  static const std::regex re("media CDN over HTTPS on port ([0-9]+)");
  return std::regex_search(err, m, re) ? std::stoi(m[1]) : 0;
}

// The JPEG's bytes in a GET /media answer, checked without a JSON parser: its text is
// {"b64":"...","mime":"image/jpeg"}.
bool mediaAnswerHolds(const std::string& text, size_t bytes) {
  static constexpr std::string_view kHead = R"({"b64":")";
  static constexpr std::string_view kTail = R"(","mime":"image/jpeg"})";
  std::string_view t(text);
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.remove_suffix(1);
  if (!t.starts_with(kHead) || !t.ends_with(kTail)) return false;
  std::string decoded;
  return mx::base64Decode(t.substr(kHead.size(), t.size() - kHead.size() - kTail.size()),
                          decoded) &&
         decoded.size() == bytes && mx::sniffMime(decoded) == "image/jpeg";
}

struct Summary {
  double min = 0, median = 0, p90 = 0, max = 0;
};

Summary summarize(std::vector<double> v) {
  Summary s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.min = v.front();
  s.median = v[v.size() / 2];
  s.p90 = v[std::min(v.size() - 1, v.size() * 9 / 10)];
  s.max = v.back();
  return s;
}

void printSummary(const char* label, const std::vector<double>& ms, size_t bytes) {
  const Summary s = summarize(ms);
  const double mib = static_cast<double>(bytes) / (1 << 20);
  std::printf(
      "  %-22s min %7.1f  median %7.1f  p90 %7.1f  max %7.1f ms  (%.0f MiB/s at the median)\n",
      label, s.min, s.median, s.p90, s.max, mib / (s.median / 1000));
}

}  // namespace

int main() {
  using namespace mx;
  // Enough rounds to span several seconds: on a virtual machine the cost of fresh memory changes
  // from one stretch of a few seconds to the next, and a short run sees one of them.
  const int rounds = bench::envInt("ROUNDS", 60);
  const size_t bytes = static_cast<size_t>(bench::envInt("BYTES", 10 << 20));

  test::TempDir caDir;
  const std::string caFile = (caDir.path() / "ca.pem").string();
  test::SandboxProcess sandbox("none", {"--ig-https-port", "0", "--ig-ca-file", caFile});
  if (!sandbox.ok()) return std::fprintf(stderr, "mxsandbox did not start\n"), 1;
  const int cdnPort = cdnPortOf(sandbox);
  if (cdnPort == 0) return std::fprintf(stderr, "mxsandbox serves no HTTPS CDN\n"), 1;
  const std::string route = "*.cdninstagram.com=127.0.0.1:" + std::to_string(cdnPort);

  test::EventSink sink;
  test::BridgeProcess bridge(sandbox, sink,
                             {{"LOG_LEVEL", bench::logLevel()},
                              {"MX_PLATFORM", "instagram"},
                              {"MX_TEST_CA_FILE", caFile},
                              {"MX_TEST_HOST_ROUTES", route}});
  if (!bridge.ok()) return std::fprintf(stderr, "mxbridge did not start\n"), 1;

  auto control = [&](const std::string& path, const json& body) {
    return sandbox.control("POST", path, body).json();
  };
  const json me = control("/control/ig/users", {{"full_name", "Người Đo Ảnh"}});
  const json peer = control("/control/ig/users", {{"full_name", "Người Gửi Ảnh"}});
  const json made =
      control("/control/ig/threads", {{"participants", {me["user_id"], peer["user_id"]}}});
  if (!made.contains("id")) return std::fprintf(stderr, "could not make an Instagram chat\n"), 1;
  const std::string thread = made["id"];
  if (bridge.call("POST", "/login?acc=bench", json{{"cookies", me["cookie_map"]}}.dump()).status !=
          200 ||
      !bench::waitForState(bridge, {"bench"}, "connected", std::chrono::seconds(30))) {
    return std::fprintf(stderr, "the Instagram account did not connect\n"), 1;
  }

  // The bare side: the same client library as mxbridge's download, with its options (authority
  // file, route) and the same kind of headers.
  HttpClient bare(
      HttpClientOptions{caFile, {HostRoute{"*.cdninstagram.com", "127.0.0.1", cdnPort}}});
  auto bareGet = [&](const std::string& url) {
    HttpRequest r;
    r.url = url;
    r.headers = {{"User-Agent", "Mozilla/5.0 (Windows NT 10.0; Win64; x64)"},
                 {"Referer", "https://www.instagram.com/"}};
    r.maxBytes = size_t{80} << 20;
    r.timeout = std::chrono::seconds(60);
    return bare.send(Context::background(), r);
  };
  // GET /media through the same library, on a client of its own: the whole answer in memory.
  HttpClient api;
  auto mediaGet = [&](const std::string& id) {
    HttpRequest r;
    r.url = "http://127.0.0.1:" + std::to_string(bridge.port()) +
            "/media?acc=bench&key=ig:" + thread + "&id=" + id;
    r.headers = {{"X-Internal-Key", bridge.key()}};
    r.maxBytes = size_t{128} << 20;
    r.timeout = std::chrono::seconds(90);
    return api.send(Context::background(), r);
  };
  // What a failed GET /media said.
  auto failure = [](const Result<HttpResponse>& r) {
    return r.ok() ? std::to_string(r->status) + ": " + r->body.substr(0, 200) : r.error().text();
  };
  auto urlOf = [&](int i) {
    return "https://scontent.cdninstagram.com/v/t51/big-" + std::to_string(i) +
           ".jpg?bytes=" + std::to_string(bytes);
  };
  // A photo message with its own link, once the account stored it; its id, or "".
  auto deliver = [&](int i) -> std::string {
    const std::string id = "ig.fetch." + std::to_string(i);
    const json sent = control("/control/ig/messages", {{"thread", thread},
                                                       {"from", peer["user_id"]},
                                                       {"kind", "image"},
                                                       {"url", urlOf(i)},
                                                       {"id", id}});
    if (sent.value("id", "") != id) return {};
    const bool stored = test::eventually([&] {
      json page = bridge.call("GET", "/messages?acc=bench&limit=5&key=ig:" + thread).json();
      if (!page.is_array()) return false;
      return std::any_of(page.begin(), page.end(),
                         [&](const json& m) { return m.value("id", "") == id; });
    });
    return stored ? id : std::string();
  };
  const std::filesystem::path mediaDir = bridge.dataDir() / "acc" / "bench" / "media";

  // One round of each, not counted: the sandbox makes the file, both sides open their TLS
  // connection, and the first touches of large buffers are behind us.
  {
    auto warm = bareGet(urlOf(-1));
    if (!warm.ok() || warm->status != 200 || warm->body.size() != bytes) {
      return std::fprintf(
                 stderr, "the bare GET of %zu bytes failed: %s\n", bytes,
                 warm.ok() ? std::to_string(warm->status).c_str() : warm.error().text().c_str()),
             1;
    }
    const std::string id = deliver(-1);
    if (id.empty()) return std::fprintf(stderr, "the first photo was not stored\n"), 1;
    auto a = mediaGet(id);
    if (!a.ok() || a->status != 200 || !mediaAnswerHolds(a->body, bytes)) {
      return std::fprintf(stderr, "GET /media failed: %s\n", failure(a).c_str()), 1;
    }
  }

  std::vector<double> mediaMs, bareMs, pairRatio;
  for (int i = 0; i < rounds; ++i) {
    const std::string id = deliver(i);
    if (id.empty()) return std::fprintf(stderr, "round %d: the photo was not stored\n", i), 1;
    if (std::filesystem::exists(mediaDir / mediaCacheName(id))) {
      return std::fprintf(stderr, "round %d: the photo is cached already\n", i), 1;
    }
    auto timeMedia = [&] {
      const auto t = Steady::now();
      auto a = mediaGet(id);
      const double ms = msSince(t);
      if (!a.ok() || a->status != 200 || !mediaAnswerHolds(a->body, bytes)) {
        std::fprintf(stderr, "round %d: GET /media failed: %s\n", i, failure(a).c_str());
        return -1.0;
      }
      // The cache entry is written after the answer; the bare GET doesn't run beside that write.
      if (!test::eventually(
              [&] { return std::filesystem::exists(mediaDir / mediaCacheName(id)); })) {
        std::fprintf(stderr, "round %d: the photo was never cached\n", i);
        return -1.0;
      }
      return ms;
    };
    auto timeBare = [&] {
      const auto t = Steady::now();
      auto r = bareGet(urlOf(i));
      const double ms = msSince(t);
      if (!r.ok() || r->status != 200 || r->body.size() != bytes) {
        std::fprintf(stderr, "round %d: the bare GET failed\n", i);
        return -1.0;
      }
      return ms;
    };
    // Turns about, so neither side always runs on what the other left warm.
    double media = 0, plain = 0;
    if (i % 2 == 0) {
      plain = timeBare();
      media = timeMedia();
    } else {
      media = timeMedia();
      plain = timeBare();
    }
    if (media < 0 || plain < 0) return 1;
    if (std::getenv("ROUND_TIMES")) {
      std::printf("  round %2d (%s first): bare %6.1f ms, media %6.1f ms\n", i,
                  i % 2 == 0 ? "bare" : "media", plain, media);
    }
    mediaMs.push_back(media);
    bareMs.push_back(plain);
    pairRatio.push_back(plain / media);
  }

  std::printf("Instagram photo of %zu bytes over HTTPS from mxsandbox's CDN, %d rounds\n", bytes,
              rounds);
  printSummary("bare HTTPS GET", bareMs, bytes);
  printSummary("GET /media (uncached)", mediaMs, bytes);
  const double ratio = summarize(bareMs).median / summarize(mediaMs).median;
  std::printf(
      "  ratio bare / media: %.2f at the medians, %.2f the median round (goal >= 0.5: %s)\n", ratio,
      summarize(pairRatio).median, ratio >= 0.5 ? "met" : "not met");
  auto counters = bench::countersOf(bridge.process().pid());
  std::printf("  mxbridge: RSS %ld kB, %d threads\n", counters.rssKb, counters.threads);
  bench::stopBoth(bridge, sandbox);
  return 0;
}
