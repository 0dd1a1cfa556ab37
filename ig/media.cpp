#include "ig/media.h"

#include <charconv>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "account/account.h"
#include "base/base64.h"
#include "base/http_client.h"
#include "base/mutex.h"
#include "base/pages_ahead.h"
#include "ig/cdn_link.h"
#include "store/store.h"

namespace mx::ig {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kDownloadLimit = 60s;
// Smaller bodies come from pages the heap has used before, or cost too few faults to matter.
constexpr size_t kPagesAheadFrom = size_t{1} << 20;
constexpr const char* kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/130.0 Safari/537.36";

// "host=address:port,..." as routes; malformed entries are skipped.
std::vector<HostRoute> parseRoutes(std::string_view text) {
  // "a=b:80,c" gives one route, from a to address b and port 80; "c" has neither "=" nor ":" and
  // is skipped.
  std::vector<HostRoute> out;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    std::string_view entry = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const size_t eq = entry.find('=');
    // The last colon starts the port, so an address may hold colons itself: "h=x:y:80" has address
    // "x:y" and port 80.
    const size_t colon = entry.rfind(':');
    if (eq == std::string_view::npos || colon == std::string_view::npos || colon < eq) continue;
    HostRoute r;
    r.host = std::string(entry.substr(0, eq));
    r.address = std::string(entry.substr(eq + 1, colon - eq - 1));
    std::string_view port = entry.substr(colon + 1);
    auto p = std::from_chars(port.data(), port.data() + port.size(), r.port);
    if (r.host.empty() || r.address.empty() || p.ec != std::errc() ||
        p.ptr != port.data() + port.size()) {
      continue;
    }
    out.push_back(std::move(r));
  }
  return out;
}

// The process's client for media downloads with these settings: no cookies, connections shared
// by every account. The settings are fixed at start; tests may use several.
HttpClient& mediaClient(const IGMediaSettings& s) {
  static Mutex mu;
  static std::map<std::pair<std::string, std::string>, std::unique_ptr<HttpClient>> clients;
  // The lock covers finding or creating the client, not its use. Clients are never removed from
  // the map, so the returned reference stays valid after the lock is released.
  MutexLock l(mu);
  auto& c = clients[{s.caFile, s.hostRoutes}];
  if (!c) c = std::make_unique<HttpClient>(HttpClientOptions{s.caFile, parseRoutes(s.hostRoutes)});
  return *c;
}

}  // namespace

Result<std::string> mediaLink(Account& a, const std::string& threadId, const std::string& msgId,
                              const IGMediaSettings& settings) {
  std::string link;
  {
    Store& st = a.store();
    MutexLock l(st.mu);
    if (const Thread* t = st.findThread(threadId)) {
      // Searches from the end of Msgs, so the later of two messages with the same id is taken.
      for (auto m = t->Msgs.rbegin(); m != t->Msgs.rend(); ++m) {
        if (m->id() != msgId) continue;
        // A video message without a video link falls back to its photo.
        link = m->kind() == kKindVideo && !m->video().empty() ? m->video() : m->photo();
        break;
      }
    }
  }
  // An unknown chat, an unknown message, an empty link and a refused host all give this same
  // error.
  if (link.empty() || !cdnLink(link, settings.cdnDomains)) return Error("Không có ảnh");
  return link;
}

Result<Download> download(const ContextPtr& ctx, const std::string& url,
                          const IGMediaSettings& settings, std::string_view b64Lead) {
  HttpRequest req;
  req.url = url;
  req.headers = {{"User-Agent", kUserAgent}, {"Referer", settings.siteRoot}};
  req.maxBytes = kMaxMediaBytes;
  Download d;
  d.b64 = b64Lead;
  Base64Appender b64(d.b64);
  // Declared after d: it waits for its thread before the buffers go.
  std::optional<PagesAhead> ahead;
  // Both buffers at their size at once: grown as the body comes, each would be copied again
  // and again. A large buffer is memory the process has never touched (the heap maps it on its
  // own); a thread beside the download faults it in, which costs the download thread more than
  // the encoding when it meets each page itself. (Large pages would spare the faults, but where
  // the system has handed freed memory back to its host, as virtual machines do, getting them
  // costs several times more.)
  const std::function<void(size_t)> onLength = [&](size_t n) {
    d.bytes.reserve(n);
    d.b64.reserve(d.b64.size() + (n + 2) / 3 * 4 + kBase64Room);
    if (n >= kPagesAheadFrom) {
      ahead.emplace(std::vector<std::span<char>>{{d.bytes.data(), d.bytes.capacity()},
                                                 {d.b64.data(), d.b64.capacity()}});
    }
  };
  const std::function<bool(std::string_view)> onData = [&](std::string_view piece) {
    d.bytes.append(piece);
    b64.add(piece);
    return true;
  };
  auto status = mediaClient(settings).stream(Context::withTimeout(ctx, kDownloadLimit), req, onData,
                                             onLength);
  if (!status) return Error::wrap("Không tải được ảnh: ", status.error());
  if (*status != 200) {
    return Error("Không tải được ảnh (mã " + std::to_string(*status) + "), link có thể đã hết hạn");
  }
  b64.finish();
  return d;
}

}  // namespace mx::ig
