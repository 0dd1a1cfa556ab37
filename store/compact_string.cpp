/*
 * Sets, replaces and frees what a CompactString holds. assignNew overwrites the bytes without
 * freeing anything, so it is for fresh objects only; assign goes through a temporary and then
 * release.
 */
#include "store/compact_string.h"

#include <cstdlib>
#include <limits>
#include <new>
#include <ostream>
#include <stdexcept>

namespace mx {

void CompactString::assignNew(std::string_view s) {
  if (s.size() <= kInline) {
    // An empty view may carry a null pointer, which memcpy must not be given.
    if (!s.empty()) std::memcpy(raw_, s.data(), s.size());
    setInlineSize(s.size());
    return;
  }
  if (s.size() > std::numeric_limits<uint32_t>::max()) throw std::length_error("CompactString");
  char* p = static_cast<char*>(std::malloc(s.size()));
  if (p == nullptr) throw std::bad_alloc();
  std::memcpy(p, s.data(), s.size());
  auto n = static_cast<uint32_t>(s.size());
  std::memcpy(raw_, &p, sizeof p);
  std::memcpy(raw_ + 8, &n, sizeof n);
  std::memcpy(raw_ + kTailAt, s.data() + s.size() - kTail, kTail);
  raw_[kInline] = char(kHeapTag);
}

CompactString& CompactString::assign(std::string_view s) {
  // s may point into this string: build the new value before dropping the old one.
  CompactString tmp(s);
  release();
  std::memcpy(raw_, tmp.raw_, sizeof raw_);
  // The heap block, if there is one, now belongs to this string; this keeps tmp's destructor from
  // freeing it.
  tmp.setInlineSize(0);
  return *this;
}

void CompactString::release() noexcept {
  if (isHeap()) std::free(const_cast<char*>(heapPtr()));
}

std::ostream& operator<<(std::ostream& os, const CompactString& s) { return os << s.view(); }

}  // namespace mx
