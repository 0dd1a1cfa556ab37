#include "base/base64.h"

#include <openssl/evp.h>

#include <algorithm>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define MX_BASE64_SSSE3 1
#endif

namespace mx {
namespace {

#ifdef MX_BASE64_SSSE3
// Encodes whole groups of twelve bytes from p[0, n), sixteen bytes at a time from each group's
// start, so four bytes past the last group encoded must be there to read: it stops with fewer
// than sixteen bytes left. Writes four characters per three bytes to out and returns the bytes
// encoded, a multiple of three, so OpenSSL's codec can go on from there. About two and a half
// times as fast as that codec, which matters when a download is encoded while it arrives.
__attribute__((target("ssse3"))) size_t encodeVector(const unsigned char* p, size_t n, char* out) {
  // Each 32-bit lane gets the bytes b1 b0 b2 b1 of its group of three, so that two
  // multiplications move every 6-bit index into a byte of its own, in the text's order.
  const __m128i spread = _mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1);
  const __m128i firstAndThird = _mm_set1_epi32(0x0fc0fc00);
  const __m128i firstAndThirdShift = _mm_set1_epi32(0x04000040);
  const __m128i secondAndFourth = _mm_set1_epi32(0x003f03f0);
  const __m128i secondAndFourthShift = _mm_set1_epi32(0x01000010);
  // Index to character: 0-25 'A'.., 26-51 'a'.., 52-61 '0'.., 62 '+', 63 '/' as an offset added
  // to the index, the offset chosen by a table lookup on a small class number.
  const __m128i offsets =
      _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                    '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  size_t done = 0;
  for (; n - done >= 16; done += 12, out += 16) {
    __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + done));
    in = _mm_shuffle_epi8(in, spread);
    const __m128i ac = _mm_mulhi_epu16(_mm_and_si128(in, firstAndThird), firstAndThirdShift);
    const __m128i bd = _mm_mullo_epi16(_mm_and_si128(in, secondAndFourth), secondAndFourthShift);
    const __m128i index = _mm_or_si128(ac, bd);
    // Class: 1-12 for 52-63, 13 below 26, 0 for 26-51.
    __m128i cls = _mm_subs_epu8(index, _mm_set1_epi8(51));
    const __m128i below26 = _mm_cmpgt_epi8(_mm_set1_epi8(26), index);
    cls = _mm_or_si128(cls, _mm_and_si128(below26, _mm_set1_epi8(13)));
    const __m128i text = _mm_add_epi8(_mm_shuffle_epi8(offsets, cls), index);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), text);
  }
  return done;
}

bool vectorEncoding() {
  static const bool has = __builtin_cpu_supports("ssse3");
  return has;
}
#endif

// Writes the encoding of p[0, n) and a NUL to out; returns the characters written before it.
size_t encodeInto(const char* p, size_t n, char* out) {
  const auto* in = reinterpret_cast<const unsigned char*>(p);
  size_t done = 0;
#ifdef MX_BASE64_SSSE3
  if (vectorEncoding()) done = encodeVector(in, n, out);
#endif
  const size_t written = done / 3 * 4;
  return written +
         static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out) + written,
                                             in + done, static_cast<int>(n - done)));
}

// Bytes encoded per call: a multiple of three, so only the last block is padded. Each block's
// room is zeroed by the resize and written over while it is still in the cache, where the room
// of a large input made at once would be a pass of its own over megabytes.
constexpr size_t kBlock = 3 * 16 * 1024;

// Appends the encoding of p[0, n) to out.
void encodeBlocks(const char* p, size_t n, std::string& out) {
  while (n > 0) {
    const size_t take = std::min(n, kBlock);
    const size_t at = out.size();
    out.resize(at + (take + 2) / 3 * 4 + 1);  // EVP_EncodeBlock writes a NUL
    out.resize(at + encodeInto(p, take, out.data() + at));
    p += take;
    n -= take;
  }
}

}  // namespace

void base64Encode(std::string_view bytes, std::string& out) {
  out.reserve(out.size() + (bytes.size() + 2) / 3 * 4 + 1);  // and the last block's NUL
  encodeBlocks(bytes.data(), bytes.size(), out);
}

void Base64Appender::add(std::string_view bytes) {
  if (heldSize_ > 0) {
    while (heldSize_ < 3 && !bytes.empty()) {
      held_[heldSize_++] = bytes.front();
      bytes.remove_prefix(1);
    }
    if (heldSize_ < 3) return;
    encodeBlocks(held_, 3, out_);
    heldSize_ = 0;
  }
  const size_t whole = bytes.size() / 3 * 3;
  encodeBlocks(bytes.data(), whole, out_);
  for (size_t i = whole; i < bytes.size(); ++i) held_[heldSize_++] = bytes[i];
}

void Base64Appender::finish() {
  encodeBlocks(held_, heldSize_, out_);
  heldSize_ = 0;
}

bool base64Decode(std::string_view text, std::string& out) {
  if (text.size() % 4 != 0) return false;
  // Only the alphabet, and at most two '=' at the very end (the decoder is laxer).
  size_t pad = 0;
  while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  if (pad > 2) return false;
  for (size_t i = 0; i + pad < text.size(); ++i) {
    char c = text[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/';
    if (!ok) return false;
  }
  out.resize(text.size() / 4 * 3);
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return false;
  // The decoder counts padding as zero bytes.
  out.resize(static_cast<size_t>(n) - pad);
  return true;
}

}  // namespace mx
