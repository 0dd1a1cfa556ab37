// Small real media files the sandbox CDN serves: a 16x16 grey baseline JPEG and an MP4
// container (file type box with MP4 brands, an empty media data box); and the JPEG grown to a
// size asked for.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "sandbox/server/ig_cdn.h"

namespace mx::sandbox {
namespace {

const unsigned char kJpeg[] = {
    0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 0x4a, 0x46, 0x49, 0x46, 0x00, 0x01, 0x01, 0x00, 0x00, 0x01,
    0x00, 0x01, 0x00, 0x00, 0xff, 0xdb, 0x00, 0x43, 0x00, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0xff, 0xc0, 0x00, 0x0b, 0x08, 0x00, 0x10,
    0x00, 0x10, 0x01, 0x01, 0x11, 0x00, 0xff, 0xc4, 0x00, 0x14, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xc4, 0x00, 0x14,
    0x10, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0xff, 0xda, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3f, 0x00, 0x00, 0xff, 0xd9,
};

const unsigned char kMp4[] = {
    0x00, 0x00, 0x00, 0x1c, 0x66, 0x74, 0x79, 0x70, 0x69, 0x73, 0x6f, 0x6d, 0x00, 0x00, 0x02,
    0x00, 0x69, 0x73, 0x6f, 0x6d, 0x69, 0x73, 0x6f, 0x32, 0x6d, 0x70, 0x34, 0x31, 0x00, 0x00,
    0x00, 0x08, 0x66, 0x72, 0x65, 0x65, 0x00, 0x00, 0x00, 0x18, 0x6d, 0x64, 0x61, 0x74, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
};

// SOI and the JFIF segment: the comments go after them, where JFIF allows any segment.
constexpr size_t kJpegHead = 20;
// A comment segment: its marker (FF FE), a length counting itself (2 bytes) and the text.
constexpr size_t kSegmentMax = 2 + 0xffff;
constexpr size_t kSegmentMin = 4;

// Fills with xorshift bytes: like compressed picture data, nothing along the way shrinks them.
void fillNoise(char* p, size_t n, uint64_t& state) {
  while (n > 0) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    const size_t k = std::min(n, sizeof state);
    std::memcpy(p, &state, k);
    p += k;
    n -= k;
  }
}

std::string makeSizedJpeg(size_t bytes) {
  const std::string_view small(reinterpret_cast<const char*>(kJpeg), sizeof kJpeg);
  std::string out;
  out.reserve(bytes);
  out.append(small.substr(0, kJpegHead));
  size_t left = bytes - small.size();  // the comments' share
  uint64_t state = 0x9e3779b97f4a7c15u;
  while (left > 0) {
    size_t seg = std::min(left, kSegmentMax);
    // Never leave less than a whole segment's minimum for the next one.
    if (left - seg > 0 && left - seg < kSegmentMin) seg -= kSegmentMin;
    const size_t len = seg - 2;
    out += '\xff';
    out += '\xfe';
    out += static_cast<char>(len >> 8);
    out += static_cast<char>(len & 0xff);
    const size_t at = out.size();
    out.resize(at + seg - kSegmentMin);
    fillNoise(out.data() + at, seg - kSegmentMin, state);
    left -= seg;
  }
  out.append(small.substr(kJpegHead));
  return out;
}

// The last few sizes asked for, the latest at the back: a benchmark asks for one size again and
// again, and sizes asked for once don't pile up.
class SizedFiles {
 public:
  std::shared_ptr<const std::string> get(size_t bytes) EXCLUDES(mu_) {
    {
      MutexLock l(mu_);
      if (auto file = find(bytes)) return file;
    }
    // Made outside the lock: 64 MiB takes a while, and other sizes needn't wait for it.
    auto made = std::make_shared<const std::string>(makeSizedJpeg(bytes));
    MutexLock l(mu_);
    if (auto file = find(bytes)) return file;  // another request made it meanwhile
    if (kept_.size() == kKept) kept_.erase(kept_.begin());
    kept_.emplace_back(bytes, made);
    return made;
  }

 private:
  static constexpr size_t kKept = 4;

  std::shared_ptr<const std::string> find(size_t bytes) REQUIRES(mu_) {
    auto it =
        std::find_if(kept_.begin(), kept_.end(), [&](const auto& e) { return e.first == bytes; });
    if (it == kept_.end()) return nullptr;
    std::rotate(it, it + 1, kept_.end());  // now the latest
    return kept_.back().second;
  }

  Mutex mu_;
  std::vector<std::pair<size_t, std::shared_ptr<const std::string>>> kept_ GUARDED_BY(mu_);
};

}  // namespace

std::shared_ptr<const std::string> igCdnSizedJpeg(size_t bytes) {
  if (bytes < kIGCdnSizedMinBytes || bytes > kIGCdnSizedMaxBytes) return nullptr;
  static SizedFiles files;
  return files.get(bytes);
}

std::string_view igCdnJpeg() { return {reinterpret_cast<const char*>(kJpeg), sizeof kJpeg}; }
std::string_view igCdnMp4() { return {reinterpret_cast<const char*>(kMp4), sizeof kMp4}; }

}  // namespace mx::sandbox
