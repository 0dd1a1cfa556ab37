/*
 * Wraps libcrypto's hashing, HMAC, key derivation, AES and random generator behind calls that take
 * and return byte strings. Both AES directions run through one helper, which reports bad lengths
 * or padding as an Error because the input can cause them. HMAC, key derivation and random bytes
 * have no error result and abort the process on failure instead. Contexts used within a single
 * call sit in smart pointers, so early returns free them too.
 */
#include "clients/e2ee/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <memory>

namespace mx::e2ee {

namespace {

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
// Gives write access to the string's own buffer, so the string must already have its full size
// before libcrypto writes into it.
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// The key length alone picks the AES variant; a null result for other lengths becomes an Error in
// aes.
const EVP_CIPHER* aesCipher(AesMode mode, size_t keyLen) {
  const bool ctr = mode == AesMode::kCtr;
  switch (keyLen) {
    case 16:
      return ctr ? EVP_aes_128_ctr() : EVP_aes_128_cbc();
    case 24:
      return ctr ? EVP_aes_192_ctr() : EVP_aes_192_cbc();
    case 32:
      return ctr ? EVP_aes_256_ctr() : EVP_aes_256_cbc();
    default:
      return nullptr;
  }
}

Result<std::string> aes(bool encrypt, AesMode mode, std::string_view key, std::string_view iv,
                        std::string_view in) {
  const EVP_CIPHER* cipher = aesCipher(mode, key.size());
  // libcrypto takes the key and IV as bare pointers without lengths, so both sizes must be checked
  // before the setup below reads them.
  if (!cipher || iv.size() != 16) return Error("AES: bad key or IV length");
  // Padding makes a CBC ciphertext at least one block long, so empty input is an error there,
  // while CTR accepts any length, also none.
  if (!encrypt && mode == AesMode::kCbc && (in.empty() || in.size() % 16 != 0)) {
    return Error("AES: the ciphertext is not whole blocks");
  }
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), cipher, nullptr, bytes(key), bytes(iv), encrypt ? 1 : 0) != 1) {
    return Error("AES: the cipher can't be set up");
  }
  // The spare block holds the CBC padding, 1 to 16 bytes. Encrypting 20 bytes reserves 36; the
  // update writes 16, the final step 16 more, and the resize leaves 32.
  std::string out(in.size() + 16, '\0');
  int n = 0;
  int tail = 0;
  if (EVP_CipherUpdate(ctx.get(), bytes(out), &n, bytes(in), static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), bytes(out) + n, &tail) != 1) {
    return Error(encrypt ? "AES: encryption failed" : "AES: bad padding");
  }
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

}  // namespace

std::string sha256(std::string_view data) {
  std::string out(32, '\0');
  EVP_Digest(data.data(), data.size(), bytes(out), nullptr, EVP_sha256(), nullptr);
  return out;
}

evp_mac_ctx_st* newHmacSha256(std::string_view key) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  EVP_MAC_free(mac);  // the context keeps its own reference
  if (!ctx) return nullptr;
  // The parameter list only points at this array, so it must live until EVP_MAC_init has read it.
  // The length 0 below lets OpenSSL measure the string.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(ctx, bytes(key), key.size(), params) != 1) {
    EVP_MAC_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

// The parts are hashed as one stream, so {"ab", "c"} and {"a", "bc"} give the same result.
std::string hmacSha256(std::string_view key, std::initializer_list<std::string_view> parts) {
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(newHmacSha256(key));
  std::string out(32, '\0');
  size_t n = 0;
  bool ok = ctx != nullptr;
  for (std::string_view part : parts) {
    // Once ok is false the update is skipped, which also keeps a null context from being used.
    ok = ok && EVP_MAC_update(ctx.get(), bytes(part), part.size()) == 1;
  }
  if (!ok || EVP_MAC_final(ctx.get(), bytes(out), &n, out.size()) != 1 || n != out.size()) {
    std::abort();  // only a broken libcrypto fails an HMAC
  }
  return out;
}

// HKDF yields at most 255 hash blocks, here 255 * 32 = 8160 bytes; asking for more ends in the
// abort.
std::string hkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info,
                       size_t length) {
  std::string out(length, '\0');
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  // Declared outside the if because salt becomes a view of it and is read further down.
  const std::string zeros(32, '\0');
  if (salt.empty()) salt = zeros;
  size_t n = length;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), bytes(salt), static_cast<int>(salt.size())) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), bytes(ikm), static_cast<int>(ikm.size())) != 1 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), bytes(info), static_cast<int>(info.size())) != 1 ||
      EVP_PKEY_derive(ctx.get(), bytes(out), &n) != 1 || n != length) {
    std::abort();  // only a broken libcrypto fails a derivation of valid lengths
  }
  return out;
}

Result<std::string> aesEncrypt(AesMode mode, std::string_view key, std::string_view iv,
                               std::string_view plain) {
  return aes(true, mode, key, iv, plain);
}

Result<std::string> aesDecrypt(AesMode mode, std::string_view key, std::string_view iv,
                               std::string_view cipher) {
  return aes(false, mode, key, iv, cipher);
}

std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  if (n != 0 && RAND_bytes(bytes(out), static_cast<int>(n)) != 1) std::abort();
  return out;
}

// Unequal lengths return at once; equal ones are required anyway, as CRYPTO_memcmp reads the same
// count from both sides.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace mx::e2ee
