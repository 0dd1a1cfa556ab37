/*
 * Answers each CDN path with either a small whole file or one particular kind of trouble.
 * serveIGCdn first takes everything below /v/, choosing by file suffix and then by the bytes
 * parameter, and after that compares the path with the fixed /special/ names. Answers that stream
 * or wait stop as soon as the client is gone.
 */
#include "sandbox/server/ig_cdn.h"

#include <algorithm>
#include <chrono>

#include "sandbox/server/input.h"

namespace mx::sandbox {
namespace {

bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Sends 81 chunks of 1 MiB from a single buffer, so the whole body is never held in memory.
void huge(const std::shared_ptr<http::Exchange>& ex) {
  if (!ex->startStream(200, "image/jpeg")) return;
  constexpr size_t kChunk = 1u << 20;
  std::string chunk(kChunk, '\0');
  const std::string_view head = igCdnJpeg().substr(0, 20);  // SOI and the JFIF segment
  chunk.replace(0, head.size(), head);
  for (size_t sent = 0; sent < kIGCdnHugeBytes; sent += kChunk) {
    if (!ex->write(chunk)) return;  // the client went away: stop making bytes
    // Blanks the JPEG head once it has been sent, so only the first chunk starts with it.
    if (sent == 0) std::fill(chunk.begin(), chunk.begin() + head.size(), '\0');
  }
  ex->finish();
}

}  // namespace

void serveIGCdn(const std::shared_ptr<http::Exchange>& ex, std::string_view path,
                const std::string& root) {
  const http::Request& req = ex->request();
  // A bare "/v/" names no file and falls through to the 404.
  if (path.rfind("/v/", 0) == 0 && path.size() > 3) {
    if (endsWith(path, ".mp4") || endsWith(path, ".m4a")) {
      ex->answer(200, "video/mp4", std::string(igCdnMp4()));
    } else if (req.query.contains("bytes")) {
      const auto bytes = parseInt64(req.queryParam("bytes"));
      auto file = bytes && *bytes > 0 ? igCdnSizedJpeg(static_cast<size_t>(*bytes)) : nullptr;
      if (!file) {
        ex->answer(400, "text/plain",
                   "bytes must be " + std::to_string(kIGCdnSizedMinBytes) + " to " +
                       std::to_string(kIGCdnSizedMaxBytes));
      } else {
        ex->answer(200, "image/jpeg", std::string(*file));
      }
    } else {
      ex->answer(200, "image/jpeg", std::string(igCdnJpeg()));
    }
    return;
  }
  if (path == "/special/403") {
    ex->answer(403, "text/html", "<html><body>URL signature expired</body></html>");
  } else if (path == "/special/redirect") {
    ex->setHeader("Location", root + "/v/redirected.jpg");
    ex->answer(302, "text/html", "");
  } else if (path == "/special/slow") {
    auto ms = parseInt64(req.queryParam("ms")).value_or(3000);
    // Out-of-range waits are clamped, not refused: ms=90000 waits 60000 and ms=-5 waits 0.
    ms = std::clamp<int64_t>(ms, 0, 60'000);
    if (!req.ctx->sleep(std::chrono::milliseconds(ms))) return;  // the client left
    ex->answer(200, "image/jpeg", std::string(igCdnJpeg()));
  } else if (path == "/special/huge") {
    huge(ex);
  } else if (path == "/special/truncated") {
    const std::string_view jpg = igCdnJpeg();
    if (ex->startStream(200, "image/jpeg") &&
        ex->write(std::string(jpg.substr(0, jpg.size() / 2)))) {
      ex->drop();
    }
  } else {
    ex->answer(404, "text/plain", "no such file");
  }
}

}  // namespace mx::sandbox
