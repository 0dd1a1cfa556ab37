// The cryptographic primitives the E2EE side is built from, over OpenSSL's libcrypto. Byte
// strings travel as std::string.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace mx::e2ee {

std::string sha256(std::string_view data);
std::string hmacSha256(std::string_view key, std::string_view data);
// HKDF with SHA-256 (RFC 5869): `length` bytes from ikm, salt (empty: all zeros) and info.
std::string hkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info,
                       size_t length);
// AES-256-CBC with PKCS#7 padding; key 32 bytes, iv 16. Decryption fails on a bad length or
// bad padding.
Result<std::string> aes256CbcEncrypt(std::string_view key, std::string_view iv,
                                     std::string_view plain);
Result<std::string> aes256CbcDecrypt(std::string_view key, std::string_view iv,
                                     std::string_view cipher);
// From the system's generator; aborts the process when it has none (nothing is safe then).
std::string randomBytes(size_t n);
// Compares in a time that depends on the length only.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace mx::e2ee
