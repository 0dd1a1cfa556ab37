#include "base/base64.h"

#include <openssl/evp.h>

#include <algorithm>

namespace mx {
namespace {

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
    const int w =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at),
                        reinterpret_cast<const unsigned char*>(p), static_cast<int>(take));
    out.resize(at + static_cast<size_t>(w));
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
