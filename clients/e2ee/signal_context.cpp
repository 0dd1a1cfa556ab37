#include "clients/e2ee/signal_context.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <signal/signal_protocol.h>

#include <memory>

namespace mx::e2ee {

namespace {

// The callbacks below are C entry points: nothing may throw through them, so they use only
// libcrypto and the library's own buffers.

int randomFn(uint8_t* data, size_t len, void*) {
  return RAND_bytes(data, static_cast<int>(len)) == 1 ? SG_SUCCESS : SG_ERR_UNKNOWN;
}

int hmacInit(void** out, const uint8_t* key, size_t keyLen, void*) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  EVP_MAC_free(mac);  // the context keeps its own reference
  if (!ctx) return SG_ERR_NOMEM;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(ctx, key, keyLen, params) != 1) {
    EVP_MAC_CTX_free(ctx);
    return SG_ERR_UNKNOWN;
  }
  *out = ctx;
  return SG_SUCCESS;
}

int hmacUpdate(void* ctx, const uint8_t* data, size_t len, void*) {
  return EVP_MAC_update(static_cast<EVP_MAC_CTX*>(ctx), data, len) == 1 ? SG_SUCCESS
                                                                        : SG_ERR_UNKNOWN;
}

int hmacFinal(void* ctx, signal_buffer** output, void*) {
  uint8_t md[EVP_MAX_MD_SIZE];
  size_t n = 0;
  if (EVP_MAC_final(static_cast<EVP_MAC_CTX*>(ctx), md, &n, sizeof md) != 1) {
    return SG_ERR_UNKNOWN;
  }
  *output = signal_buffer_create(md, n);
  return *output ? SG_SUCCESS : SG_ERR_NOMEM;
}

void hmacCleanup(void* ctx, void*) { EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX*>(ctx)); }

int sha512Init(void** out, void*) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return SG_ERR_NOMEM;
  if (EVP_DigestInit_ex(ctx, EVP_sha512(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    return SG_ERR_UNKNOWN;
  }
  *out = ctx;
  return SG_SUCCESS;
}

int sha512Update(void* ctx, const uint8_t* data, size_t len, void*) {
  return EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx), data, len) == 1 ? SG_SUCCESS
                                                                         : SG_ERR_UNKNOWN;
}

// Leaves the context ready for the next digest, as the library expects.
int sha512Final(void* ctx, signal_buffer** output, void*) {
  auto* md = static_cast<EVP_MD_CTX*>(ctx);
  uint8_t out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(md, out, &n) != 1 || EVP_DigestInit_ex(md, EVP_sha512(), nullptr) != 1) {
    return SG_ERR_UNKNOWN;
  }
  *output = signal_buffer_create(out, n);
  return *output ? SG_SUCCESS : SG_ERR_NOMEM;
}

void sha512Cleanup(void* ctx, void*) { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx)); }

const EVP_CIPHER* cipherFor(int cipher, size_t keyLen) {
  const bool ctr = cipher == SG_CIPHER_AES_CTR_NOPADDING;
  if (!ctr && cipher != SG_CIPHER_AES_CBC_PKCS5) return nullptr;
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

int crypt(bool encrypt, signal_buffer** output, int cipher, const uint8_t* key, size_t keyLen,
          const uint8_t* iv, size_t ivLen, const uint8_t* in, size_t inLen) {
  const EVP_CIPHER* c = cipherFor(cipher, keyLen);
  if (!c || ivLen != 16) return SG_ERR_INVAL;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  if (!ctx) return SG_ERR_NOMEM;
  if (EVP_CipherInit_ex(ctx.get(), c, nullptr, key, iv, encrypt ? 1 : 0) != 1) {
    return SG_ERR_UNKNOWN;
  }
  signal_buffer* buf = signal_buffer_alloc(inLen + 16);
  if (!buf) return SG_ERR_NOMEM;
  int n = 0;
  int tail = 0;
  uint8_t* out = signal_buffer_data(buf);
  if (EVP_CipherUpdate(ctx.get(), out, &n, in, static_cast<int>(inLen)) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out + n, &tail) != 1) {
    signal_buffer_free(buf);
    return SG_ERR_UNKNOWN;
  }
  // A shorter copy: the library reads the buffer's length, which alloc fixed.
  *output = signal_buffer_create(out, static_cast<size_t>(n + tail));
  signal_buffer_free(buf);
  return *output ? SG_SUCCESS : SG_ERR_NOMEM;
}

int encryptFn(signal_buffer** output, int cipher, const uint8_t* key, size_t keyLen,
              const uint8_t* iv, size_t ivLen, const uint8_t* plain, size_t plainLen, void*) {
  return crypt(true, output, cipher, key, keyLen, iv, ivLen, plain, plainLen);
}

int decryptFn(signal_buffer** output, int cipher, const uint8_t* key, size_t keyLen,
              const uint8_t* iv, size_t ivLen, const uint8_t* in, size_t inLen, void*) {
  return crypt(false, output, cipher, key, keyLen, iv, ivLen, in, inLen);
}

}  // namespace

std::unique_ptr<SignalContext> SignalContext::create() {
  std::unique_ptr<SignalContext> s(new SignalContext);
  if (signal_context_create(&s->ctx_, s.get()) != SG_SUCCESS) return nullptr;
  signal_crypto_provider provider{};
  provider.random_func = randomFn;
  provider.hmac_sha256_init_func = hmacInit;
  provider.hmac_sha256_update_func = hmacUpdate;
  provider.hmac_sha256_final_func = hmacFinal;
  provider.hmac_sha256_cleanup_func = hmacCleanup;
  provider.sha512_digest_init_func = sha512Init;
  provider.sha512_digest_update_func = sha512Update;
  provider.sha512_digest_final_func = sha512Final;
  provider.sha512_digest_cleanup_func = sha512Cleanup;
  provider.encrypt_func = encryptFn;
  provider.decrypt_func = decryptFn;
  if (signal_context_set_crypto_provider(s->ctx_, &provider) != SG_SUCCESS ||
      signal_context_set_locking_functions(s->ctx_, lockFn, unlockFn) != SG_SUCCESS) {
    return nullptr;
  }
  return s;
}

SignalContext::~SignalContext() {
  if (ctx_) signal_context_destroy(ctx_);
}

void SignalContext::lockFn(void* self) { static_cast<SignalContext*>(self)->mu_.lock(); }
void SignalContext::unlockFn(void* self) { static_cast<SignalContext*>(self)->mu_.unlock(); }

}  // namespace mx::e2ee
