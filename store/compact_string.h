// A 16-byte string for the fields of stored messages. A full store holds about 120,000
// messages with ten text fields each, most of them empty or short; std::string's 32 bytes
// per field would make the in-memory store larger than twice its file. Up to 15 bytes are
// kept inline, longer texts in one exactly sized heap block.
#pragma once

#include <compare>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <string>
#include <string_view>

namespace mx {

class CompactString {
 public:
  static constexpr size_t kInline = 15;

  CompactString() noexcept { setInlineSize(0); }
  CompactString(std::string_view s) { assignNew(s); }  // NOLINT: implicit by design
  CompactString(const char* s) : CompactString(std::string_view(s)) {}         // NOLINT
  CompactString(const std::string& s) : CompactString(std::string_view(s)) {}  // NOLINT
  CompactString(const CompactString& o) { assignNew(o.view()); }
  CompactString(CompactString&& o) noexcept {
    std::memcpy(raw_, o.raw_, sizeof raw_);
    o.setInlineSize(0);
  }
  ~CompactString() { release(); }

  CompactString& operator=(const CompactString& o) {
    if (this != &o) assign(o.view());
    return *this;
  }
  CompactString& operator=(CompactString&& o) noexcept {
    if (this != &o) {
      release();
      std::memcpy(raw_, o.raw_, sizeof raw_);
      o.setInlineSize(0);
    }
    return *this;
  }
  CompactString& operator=(std::string_view s) { return assign(s); }
  CompactString& operator=(const char* s) { return assign(std::string_view(s)); }
  CompactString& operator=(const std::string& s) { return assign(std::string_view(s)); }

  CompactString& assign(std::string_view s);
  void clear() noexcept {
    release();
    setInlineSize(0);
  }

  const char* data() const noexcept { return isHeap() ? heapPtr() : raw_; }
  size_t size() const noexcept { return isHeap() ? heapSize() : kInline - uint8_t(raw_[kInline]); }
  bool empty() const noexcept { return size() == 0; }
  std::string_view view() const noexcept { return {data(), size()}; }
  operator std::string_view() const noexcept { return view(); }  // NOLINT: implicit by design
  std::string str() const { return std::string(view()); }
  const char* begin() const noexcept { return data(); }
  const char* end() const noexcept { return data() + size(); }
  bool starts_with(std::string_view p) const noexcept { return view().starts_with(p); }
  bool ends_with(std::string_view p) const noexcept { return view().ends_with(p); }

  friend bool operator==(const CompactString& a, std::string_view b) noexcept {
    if (!a.isHeap()) return a.view() == b;
    // Ids of one chat share their long prefixes: the inline copy of the last bytes settles most
    // mismatches without touching the heap block, which is seldom in the cache.
    size_t n = a.heapSize();
    if (n != b.size() || std::memcmp(a.raw_ + kTailAt, b.data() + n - kTail, kTail) != 0) {
      return false;
    }
    return std::memcmp(a.heapPtr(), b.data(), n) == 0;
  }
  friend std::strong_ordering operator<=>(const CompactString& a, std::string_view b) noexcept {
    return a.view() <=> b;
  }
  friend std::ostream& operator<<(std::ostream& os, const CompactString& s);

  // A 32-bit digest read from the inline bytes only, so comparing many strings by tag first
  // never touches their heap blocks: a text of up to kInline bytes is hashed whole, a longer one
  // by its size and last bytes. Equal texts have equal tags; tagOf gives the same for a view.
  uint32_t tag() const noexcept {
    if (!isHeap()) return tagOf(view());
    return longTag(heapSize(), raw_ + kTailAt);
  }
  static uint32_t tagOf(std::string_view s) noexcept {
    if (s.size() > kInline) return longTag(s.size(), s.data() + s.size() - kTail);
    uint32_t h = 2166136261u;  // FNV-1a
    for (char c : s) h = (h ^ uint8_t(c)) * 16777619u;
    return h;
  }

 private:
  // Inline: bytes 0..14 hold the text, byte 15 holds 15 - size (so a 15-byte text ends in a
  // NUL). Heap: bytes 0..7 the pointer, 8..11 the size, 12..14 a copy of the text's last three
  // bytes, byte 15 == kHeapTag.
  static constexpr uint8_t kHeapTag = 0xFF;
  static constexpr size_t kTailAt = 12;
  static constexpr size_t kTail = 3;  // heap texts are longer than kInline, so they have these

  bool isHeap() const noexcept { return uint8_t(raw_[kInline]) == kHeapTag; }
  const char* heapPtr() const noexcept {
    char* p;
    std::memcpy(&p, raw_, sizeof p);
    return p;
  }
  size_t heapSize() const noexcept {
    uint32_t n;
    std::memcpy(&n, raw_ + 8, sizeof n);
    return n;
  }
  static uint32_t longTag(size_t n, const char* tail) noexcept {
    uint32_t t = uint32_t(uint8_t(tail[0])) | uint32_t(uint8_t(tail[1])) << 8 |
                 uint32_t(uint8_t(tail[2])) << 16;
    return (t ^ uint32_t(n) << 24) * 0x9E3779B1u;
  }
  void setInlineSize(size_t n) noexcept {
    raw_[n] = 0;
    raw_[kInline] = char(kInline - n);
  }
  void assignNew(std::string_view s);
  void release() noexcept;

  alignas(8) char raw_[16];
};

}  // namespace mx
