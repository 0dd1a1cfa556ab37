#include "clients/sandbox/lines.h"

namespace mx::sandbox {

LineSplitter::Fed LineSplitter::feed(std::string_view bytes, const Reader& read) {
  if (ended_ != Fed::kMore) return ended_;
  buf_.append(bytes);
  if (whole_) return ended_ = buf_.size() <= maxWhole_ ? Fed::kMore : Fed::kWholeTooLong;
  size_t start = 0;
  for (;;) {
    const size_t nl = buf_.find('\n', start);
    if (nl == std::string::npos) break;
    std::string_view line(buf_.data() + start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > maxLine_) return ended_ = Fed::kLineTooLong;  // however it arrived
    const Take t = line.empty() ? Take::kNext : read(line);
    if (t == Take::kWhole) {
      whole_ = true;
      buf_.erase(0, start);
      return ended_ = buf_.size() <= maxWhole_ ? Fed::kMore : Fed::kWholeTooLong;
    }
    start = nl + 1;
    if (t == Take::kStop) {
      buf_.erase(0, start);
      return ended_ = Fed::kStopped;
    }
  }
  buf_.erase(0, start);
  if (buf_.size() > maxLine_) ended_ = Fed::kLineTooLong;
  return ended_;
}

}  // namespace mx::sandbox
