// Encrypted media files: how an attachment of an end-to-end-encrypted chat is encrypted for
// upload and checked and decrypted after download.
//
// A random 32-byte media key is expanded with HKDF-SHA256, the media type key ("WhatsApp Image
// Keys", ...) as info, into an IV (16 bytes), a cipher key (32) and a MAC key (32). The file
// uploaded is the AES-256-CBC ciphertext followed by the first 10 bytes of HMAC-SHA256(MAC key,
// IV + ciphertext). The message carries the SHA-256 of the plain file and of the uploaded one.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace mx::e2ee {

inline constexpr size_t kMediaKeySize = 32;
inline constexpr size_t kMediaMacSize = 10;

struct EncryptedMedia {
  std::string file;           // ciphertext + MAC, as uploaded
  std::string fileSha256;     // of the plain bytes
  std::string fileEncSha256;  // of `file`
};

// mediaKey must be kMediaKeySize bytes.
Result<EncryptedMedia> encryptMedia(std::string_view plain, std::string_view mediaKey,
                                    std::string_view typeKey);
// Checks the uploaded file's hash, then its MAC (in constant time) before decrypting, then the
// plain bytes' hash. Any mismatch is an error and no bytes come out.
Result<std::string> decryptMedia(std::string_view file, std::string_view mediaKey,
                                 std::string_view typeKey, std::string_view fileSha256,
                                 std::string_view fileEncSha256);

}  // namespace mx::e2ee
