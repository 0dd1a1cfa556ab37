/*
 * Turns plain media bytes into an uploadable file and back, with the whole file in memory and
 * nothing kept between calls. Both directions derive their keys through expand() and their tag
 * through mac(), so a change to either makes files encrypted earlier unreadable. The two hashes
 * that encryptMedia() returns are the ones decryptMedia() later takes as arguments.
 */
#include "clients/e2ee/media_crypto.h"

#include "clients/e2ee/crypto.h"

namespace mx::e2ee {

namespace {

struct MediaKeys {
  std::string iv, cipherKey, macKey;
};

MediaKeys expand(std::string_view mediaKey, std::string_view typeKey) {
  // 112 bytes: the last 32 (a reference key) are not used for the file itself.
  std::string k = hkdfSha256(mediaKey, "", typeKey, 112);
  // The 112 bytes split into 0-15 for the IV, 16-47 for the cipher key and 48-79 for the MAC key.
  return {k.substr(0, 16), k.substr(16, 32), k.substr(48, 32)};
}

std::string mac(const MediaKeys& k, std::string_view cipher) {
  return hmacSha256(k.macKey, {k.iv, cipher}).substr(0, kMediaMacSize);
}

}  // namespace

Result<EncryptedMedia> encryptMedia(std::string_view plain, std::string_view mediaKey,
                                    std::string_view typeKey) {
  if (mediaKey.size() != kMediaKeySize) return Error("media key of the wrong length");
  MediaKeys k = expand(mediaKey, typeKey);
  auto cipher = aesEncrypt(AesMode::kCbc, k.cipherKey, k.iv, plain);
  if (!cipher) return cipher.error();
  EncryptedMedia out;
  out.file = std::move(*cipher);
  // The MAC is computed over the ciphertext alone and then appended, so fileEncSha256 below has to
  // be taken after this line to cover both.
  out.file += mac(k, out.file);
  out.fileSha256 = sha256(plain);
  out.fileEncSha256 = sha256(out.file);
  return out;
}

Result<std::string> decryptMedia(std::string_view file, std::string_view mediaKey,
                                 std::string_view typeKey, std::string_view fileSha256,
                                 std::string_view fileEncSha256) {
  if (mediaKey.size() != kMediaKeySize) return Error("media key of the wrong length");
  if (fileSha256.size() != 32 || fileEncSha256.size() != 32) {
    return Error("media hash of the wrong length");
  }
  if (!constantTimeEqual(sha256(file), fileEncSha256)) {
    return Error("the downloaded file's hash doesn't match");
  }
  if (file.size() < kMediaMacSize) return Error("the downloaded file is too short");
  MediaKeys k = expand(mediaKey, typeKey);
  // The MAC is the file's tail: a 42-byte file splits into 32 bytes of ciphertext and 10 of MAC.
  std::string_view cipher = file.substr(0, file.size() - kMediaMacSize);
  if (!constantTimeEqual(mac(k, cipher), file.substr(cipher.size()))) {
    return Error("the downloaded file's MAC doesn't match");
  }
  auto plain = aesDecrypt(AesMode::kCbc, k.cipherKey, k.iv, cipher);
  if (!plain) return plain.error();
  if (!constantTimeEqual(sha256(*plain), fileSha256)) {
    return Error("the decrypted file's hash doesn't match");
  }
  return plain;
}

}  // namespace mx::e2ee
