// The Signal library runs on libcrypto through SignalContext: its HMAC (inside the library's
// HKDF) agrees with libcrypto's own HKDF, and its SHA-512 and random numbers make signatures
// that verify, and fail to verify once the message changes.
#include "clients/e2ee/signal_context.h"

#include <gtest/gtest.h>
#include <signal/curve.h>
#include <signal/hkdf.h>
#include <signal/key_helper.h>
#include <signal/ratchet.h>
#include <signal/signal_protocol.h>

#include <cstdlib>
#include <string>

#include "clients/e2ee/crypto.h"

namespace mx::e2ee {
namespace {

// The pointer is valid only as long as the string, so the callers pass named strings and not
// temporaries.
const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

TEST(SignalContext, LibraryHkdfAgreesWithLibcrypto) {
  auto sc = SignalContext::create();
  ASSERT_TRUE(sc);
  // These tests call the library directly, so they take the context's lock themselves and hold it
  // to the end of the test.
  auto lock = sc->lock();
  hkdf_context* hkdf = nullptr;
  // Version 3 makes the library count HKDF blocks from 1, as the standard does. Version 2 counts
  // from 0 and would not match libcrypto.
  ASSERT_EQ(hkdf_create(&hkdf, 3, sc->get()), 0);
  const std::string ikm = "input key material", salt = randomBytes(32), info = "WhisperText";
  uint8_t* out = nullptr;
  // 80 bytes take three SHA-256 blocks (32 + 32 + 16), so the chaining between blocks and the cut
  // of the last one are compared as well. The library allocates out, and the caller frees it.
  ssize_t n = hkdf_derive_secrets(hkdf, &out, u8(ikm), ikm.size(), u8(salt), salt.size(), u8(info),
                                  info.size(), 80);
  ASSERT_EQ(n, 80);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 80), hkdfSha256(ikm, salt, info, 80));
  std::free(out);
  SIGNAL_UNREF(hkdf);
}

TEST(SignalContext, SignaturesVerifyOnlyForTheSignedMessage) {
  auto sc = SignalContext::create();
  ASSERT_TRUE(sc);
  auto lock = sc->lock();
  ratchet_identity_key_pair* pair = nullptr;
  ASSERT_EQ(signal_protocol_key_helper_generate_identity_key_pair(&pair, sc->get()), 0);
  const std::string msg = "pre-key 7";
  signal_buffer* sig = nullptr;
  ASSERT_EQ(curve_calculate_signature(sc->get(), &sig, ratchet_identity_key_pair_get_private(pair),
                                      u8(msg), msg.size()),
            0);
  // Borrowed from pair, so it is not released separately and pair must outlive both checks.
  ec_public_key* pub = ratchet_identity_key_pair_get_public(pair);
  EXPECT_EQ(curve_verify_signature(pub, u8(msg), msg.size(), signal_buffer_data(sig),
                                   signal_buffer_len(sig)),
            1);
  // Same length as msg with only the last character changed. The verify call returns 1 for a
  // match, 0 for a mismatch and a negative number for an error, so the expected 0 means a proper
  // refusal.
  const std::string other = "pre-key 8";
  EXPECT_EQ(curve_verify_signature(pub, u8(other), other.size(), signal_buffer_data(sig),
                                   signal_buffer_len(sig)),
            0);
  signal_buffer_free(sig);
  SIGNAL_UNREF(pair);
}

}  // namespace
}  // namespace mx::e2ee
