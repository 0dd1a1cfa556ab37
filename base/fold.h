// Accent-insensitive text folding for searches, and the few UTF-8 and text helpers the views and
// the platform sides need.
// Invalid UTF-8 never fails: each byte that starts no valid sequence is kept as it is and
// counts as one character.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mx {

// Folds text for accent-insensitive matching: lower case, canonical decomposition (NFD),
// combining diacritical marks U+0300..U+036F dropped, and U+0111 (đ, also from Đ) as d.
std::string foldVN(std::string_view text);
// The same, appended to out, so a caller folding many texts can reuse one buffer.
void appendFoldVN(std::string& out, std::string_view text);

// Number of characters (code points) in s.
size_t countChars(std::string_view s);
// The first n characters of s.
std::string_view firstChars(std::string_view s, size_t n);
// The longest start of s that has at most n bytes and doesn't end inside a character.
std::string_view firstBytes(std::string_view s, size_t n);

// Unicode white space, as trimmed around names, previews and link texts.
bool isSpaceChar(int32_t c);
// s without the white space around it.
std::string_view trimSpace(std::string_view s);
// True when s is empty or holds only white space.
inline bool isBlank(std::string_view s) { return trimSpace(s).empty(); }

// A decimal 64-bit number taken whole ("12", "-3"); 0 for anything else ("", "+1", "1x", one
// out of range).
int64_t decimalOrZero(std::string_view s);

}  // namespace mx
