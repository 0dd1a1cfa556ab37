#include "clients/e2ee/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <memory>

namespace mx::e2ee {

namespace {

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

Result<std::string> aes256Cbc(bool encrypt, std::string_view key, std::string_view iv,
                              std::string_view in) {
  if (key.size() != 32 || iv.size() != 16) return Error("AES-256-CBC: bad key or IV length");
  if (!encrypt && (in.empty() || in.size() % 16 != 0)) {
    return Error("AES-256-CBC: the ciphertext is not whole blocks");
  }
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, bytes(key), bytes(iv),
                                encrypt ? 1 : 0) != 1) {
    return Error("AES-256-CBC: the cipher can't be set up");
  }
  std::string out(in.size() + 16, '\0');
  int n = 0;
  int tail = 0;
  if (EVP_CipherUpdate(ctx.get(), bytes(out), &n, bytes(in), static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), bytes(out) + n, &tail) != 1) {
    return Error(encrypt ? "AES-256-CBC: encryption failed" : "AES-256-CBC: bad padding");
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

std::string hmacSha256(std::string_view key, std::string_view data) {
  std::string out(32, '\0');
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytes(data), data.size(), bytes(out),
       &n);
  out.resize(n);
  return out;
}

std::string hkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info,
                       size_t length) {
  std::string out(length, '\0');
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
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

Result<std::string> aes256CbcEncrypt(std::string_view key, std::string_view iv,
                                     std::string_view plain) {
  return aes256Cbc(true, key, iv, plain);
}

Result<std::string> aes256CbcDecrypt(std::string_view key, std::string_view iv,
                                     std::string_view cipher) {
  return aes256Cbc(false, key, iv, cipher);
}

std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  if (n != 0 && RAND_bytes(bytes(out), static_cast<int>(n)) != 1) std::abort();
  return out;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace mx::e2ee
