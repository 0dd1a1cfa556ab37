// The cryptographic primitives the E2EE side is built from, over OpenSSL's libcrypto. Byte
// strings travel as std::string.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

struct evp_mac_ctx_st;

namespace mx::e2ee {

std::string sha256(std::string_view data);
// HMAC-SHA256 of the parts one after another.
std::string hmacSha256(std::string_view key, std::initializer_list<std::string_view> parts);
// An HMAC-SHA256 computation to feed with EVP_MAC_update, for callers that keep the context
// themselves (the Signal library's callbacks); null when libcrypto can't make one. Throws
// nothing; free it with EVP_MAC_CTX_free.
evp_mac_ctx_st* newHmacSha256(std::string_view key);
// HKDF with SHA-256 (RFC 5869): `length` bytes from ikm, salt (empty: all zeros) and info.
std::string hkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info,
                       size_t length);
// AES with a 16-, 24- or 32-byte key and a 16-byte IV: CBC with PKCS#7 padding, or CTR.
// Decryption fails on a bad length or bad padding.
enum class AesMode { kCbc, kCtr };
Result<std::string> aesEncrypt(AesMode mode, std::string_view key, std::string_view iv,
                               std::string_view plain);
Result<std::string> aesDecrypt(AesMode mode, std::string_view key, std::string_view iv,
                               std::string_view cipher);
// From the system's generator; aborts the process when it has none (nothing is safe then).
std::string randomBytes(size_t n);
// Compares in a time that depends on the length only.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace mx::e2ee
