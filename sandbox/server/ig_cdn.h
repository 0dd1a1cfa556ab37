// The Instagram media CDN of the sandbox: what message media URLs point at. One entry point,
// serveIGCdn, answers a request for a path under the CDN's root; the plain HTTP listener serves
// it under /ig/cdn/, and an HTTPS listener can hand it whole requests.
//
//   /v/...<name>.mp4 or .m4a   the small MP4 (video/mp4)
//   /v/...                     the small JPEG (image/jpeg)
//   /v/...?bytes=N             a JPEG of exactly N bytes: the small one padded with comments
//   /special/403               403, as an expired link answers
//   /special/redirect          302 to /v/redirected.jpg (relative to the CDN root as given)
//   /special/slow?ms=N         the JPEG after N ms (default 3000, at most 60000)
//   /special/huge              a JPEG-headed body of 81 MiB, made chunk by chunk
//   /special/truncated         half of the JPEG, then the connection breaks
// Anything else is 404.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/http_server.h"

namespace mx::sandbox {

// Runs on a task of its own: a slow or huge answer waits there. root: the URL prefix the path
// was found under (for the redirect), e.g. "/ig/cdn" or "".
void serveIGCdn(const std::shared_ptr<http::Exchange>& ex, std::string_view path,
                const std::string& root);

// The files themselves.
std::string_view igCdnJpeg();
std::string_view igCdnMp4();
inline constexpr size_t kIGCdnHugeBytes = size_t{81} << 20;

// The small JPEG grown to exactly `bytes` bytes by comment segments of incompressible filler
// after its JFIF segment, so it decodes to the same picture; null outside the bounds below.
// Made once per size and kept (the last few sizes asked for), so serving it costs only the write.
inline constexpr size_t kIGCdnSizedMinBytes = 1024;
inline constexpr size_t kIGCdnSizedMaxBytes = size_t{64} << 20;
std::shared_ptr<const std::string> igCdnSizedJpeg(size_t bytes);

}  // namespace mx::sandbox
