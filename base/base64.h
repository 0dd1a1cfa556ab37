// Standard Base64 with padding (OpenSSL's codec).
#pragma once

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

}  // namespace mx
