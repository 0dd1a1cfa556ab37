// A message's text together with its search fold (lower case, accents dropped), so a search
// over every stored message compares bytes instead of folding each text again. Every way of
// setting the text sets the fold too, so the two can't drift apart.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "store/compact_string.h"

namespace mx {

class MsgText {
 public:
  MsgText() = default;
  MsgText(std::string_view s) { assign(s); }                       // NOLINT: implicit by design
  MsgText(const char* s) : MsgText(std::string_view(s)) {}         // NOLINT
  MsgText(const std::string& s) : MsgText(std::string_view(s)) {}  // NOLINT

  MsgText& operator=(std::string_view s) { return assign(s); }
  MsgText& operator=(const char* s) { return assign(std::string_view(s)); }
  MsgText& operator=(const std::string& s) { return assign(std::string_view(s)); }
  MsgText& assign(std::string_view s);

  bool empty() const noexcept { return text_.empty(); }
  size_t size() const noexcept { return text_.size(); }
  std::string_view view() const noexcept { return text_.view(); }
  operator std::string_view() const noexcept { return text_.view(); }  // NOLINT: implicit
  std::string str() const { return text_.str(); }

  // The text as foldVN folds it.
  std::string_view folded() const noexcept {
    return folded_.empty() ? text_.view() : folded_.view();
  }
  // Heap bytes held for the fold (for memory accounting).
  size_t foldedHeapBytes() const noexcept {
    return folded_.size() <= CompactString::kInline ? 0 : folded_.size();
  }

  friend bool operator==(const MsgText& a, std::string_view b) noexcept { return a.text_ == b; }
  friend std::ostream& operator<<(std::ostream& os, const MsgText& s);

 private:
  CompactString text_;
  // Empty when the text folds to itself (plain lower-case ASCII, say). A text that folds to
  // nothing (combining marks alone) is then searched as it is, which no folded query can match.
  CompactString folded_;
};

}  // namespace mx
