// Standard Base64 with padding: OpenSSL's codec, and an encoder of its own for the bulk of a
// long input on processors with vector instructions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mx {

// Appends the encoding of bytes to out.
void base64Encode(std::string_view bytes, std::string& out);
// The encoding of bytes.
inline std::string base64Of(std::string_view bytes) {
  std::string out;
  base64Encode(bytes, out);
  return out;
}
// Decodes padded standard Base64 into out; false (out unspecified) for anything else.
bool base64Decode(std::string_view text, std::string& out);

// The encoding of bytes that come in pieces, appended to out as they come: each complete group
// of three bytes is encoded at once, and the one or two after the last group wait for the next
// piece. Once finished, out holds what base64Encode appends for all the pieces joined, however
// they were cut.
class Base64Appender {
 public:
  explicit Base64Appender(std::string& out) : out_(out) {}
  Base64Appender(const Base64Appender&) = delete;
  Base64Appender& operator=(const Base64Appender&) = delete;

  void add(std::string_view bytes);
  // Encodes the bytes held back, with the padding; nothing is added after.
  void finish();

 private:
  std::string& out_;
  char held_[3] = {};
  size_t heldSize_ = 0;
};

}  // namespace mx
