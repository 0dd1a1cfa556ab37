/*
 * Gives the Signal library its randomness, HMAC-SHA256, SHA-512 and AES through libcrypto, and its
 * locking through the context's own mutex. SignalContext::create() fills a table with the C
 * callbacks below and registers it; afterwards the library calls them during its own operations.
 * Hash and MAC state travels as a void* that an init callback allocates, the update and final
 * callbacks use, and the matching cleanup frees. Callbacks that can fail answer with SG_ codes,
 * since libcrypto's success value of 1 means nothing to the library.
 */
#include "clients/e2ee/signal_context.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <signal/signal_protocol.h>

#include <memory>
#include <string_view>

#include "clients/e2ee/crypto.h"

namespace mx::e2ee {

namespace {

// The callbacks below are C entry points: nothing may throw through them. They use libcrypto
// and the library's own buffers, and catch whatever else they call that may throw.

std::string_view view(const uint8_t* p, size_t n) {
  return std::string_view(reinterpret_cast<const char*>(p), n);
}

int randomFn(uint8_t* data, size_t len, void*) {
  // RAND_bytes may return 0 or -1 on failure, so only an exact 1 counts; a plain truth test would
  // take -1 for success.
  return RAND_bytes(data, static_cast<int>(len)) == 1 ? SG_SUCCESS : SG_ERR_UNKNOWN;
}

int hmacInit(void** out, const uint8_t* key, size_t keyLen, void*) {
  *out = newHmacSha256(view(key, keyLen));
  return *out ? SG_SUCCESS : SG_ERR_NOMEM;
}

int hmacUpdate(void* ctx, const uint8_t* data, size_t len, void*) {
  return EVP_MAC_update(static_cast<EVP_MAC_CTX*>(ctx), data, len) == 1 ? SG_SUCCESS
                                                                        : SG_ERR_UNKNOWN;
}

int hmacFinal(void* ctx, signal_buffer** output, void*) {
  // EVP_MAX_MD_SIZE fits the largest digest (64 bytes); HMAC-SHA256 fills 32 of them, and n
  // carries that real length into the buffer handed over.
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
    // *out is not set yet, so the library has no pointer to clean up and the context must be freed
    // here.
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

int crypt(bool encrypt, signal_buffer** output, int cipher, const uint8_t* key, size_t keyLen,
          const uint8_t* iv, size_t ivLen, const uint8_t* in, size_t inLen) {
  AesMode mode;
  if (cipher == SG_CIPHER_AES_CTR_NOPADDING) {
    mode = AesMode::kCtr;
  } else if (cipher == SG_CIPHER_AES_CBC_PKCS5) {
    mode = AesMode::kCbc;
  } else {
    // Any other cipher number is refused before output is touched.
    return SG_ERR_INVAL;
  }
  try {
    auto k = view(key, keyLen), v = view(iv, ivLen), data = view(in, inLen);
    auto out = encrypt ? aesEncrypt(mode, k, v, data) : aesDecrypt(mode, k, v, data);
    // Tests whether there is a result, not whether it has bytes: an empty plaintext still
    // succeeds, with a zero-length buffer.
    if (!out) return SG_ERR_UNKNOWN;
    *output = signal_buffer_create(reinterpret_cast<const uint8_t*>(out->data()), out->size());
    return *output ? SG_SUCCESS : SG_ERR_NOMEM;
  } catch (...) {  // out of memory; nothing may cross into the C library
    return SG_ERR_NOMEM;
  }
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
  // The constructor is private, which rules out std::make_unique. From here each early return
  // destroys s, and with it whatever context was made.
  std::unique_ptr<SignalContext> s(new SignalContext);
  // The object's address becomes the library's user data and comes back as self in lockFn and
  // unlockFn, so the object must stay where it is while ctx_ lives.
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
  // The library copies the table, so a local is enough.
  if (signal_context_set_crypto_provider(s->ctx_, &provider) != SG_SUCCESS ||
      signal_context_set_locking_functions(s->ctx_, lockFn, unlockFn) != SG_SUCCESS) {
    return nullptr;
  }
  return s;
}

SignalContext::~SignalContext() {
  // ctx_ is null if creation failed. The body runs before mu_ is destroyed, so the mutex outlives
  // the context that refers to it.
  if (ctx_) signal_context_destroy(ctx_);
}

// A caller holding lock() re-enters here on the same thread when the library locks for itself; a
// non-recursive mutex would deadlock.
void SignalContext::lockFn(void* self) { static_cast<SignalContext*>(self)->mu_.lock(); }
void SignalContext::unlockFn(void* self) { static_cast<SignalContext*>(self)->mu_.unlock(); }

}  // namespace mx::e2ee
