// AES as the Signal library asks for it (CTR and CBC, every key size), against the published
// NIST SP 800-38A vectors, and its refusals.
#include "clients/e2ee/crypto.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/e2ee/hex.h"

namespace mx::e2ee {
namespace {

// Known vectors are run both ways through aesEncrypt and aesDecrypt, then inputs that can't be
// used must give an empty result instead of data. The key's length picks the AES variant, so the
// mode is the only other choice a case makes.
TEST(Aes, MatchesTheNistVectors) {
  const std::string plain = test::fromHex("6bc1bee22e409f96e93d7e117393172a");
  struct Case {
    const char* name;
    AesMode mode;
    const char *key, *iv, *cipher;  // CBC: the first block (the padding block follows)
  } cases[] = {
      {"F.5.1 CTR-AES128", AesMode::kCtr, "2b7e151628aed2a6abf7158809cf4f3c",
       "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff", "874d6191b620e3261bef6864990db6ce"},
      {"F.5.5 CTR-AES256", AesMode::kCtr,
       "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff", "601ec313775789a5b7a7f504bbf3d228"},
      {"F.2.5 CBC-AES256", AesMode::kCbc,
       "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "000102030405060708090a0b0c0d0e0f", "f58c4c04d6e5f1ba779eabfb5f7bfbd6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto enc = aesEncrypt(c.mode, test::fromHex(c.key), test::fromHex(c.iv), plain);
    ASSERT_TRUE(enc);
    // Only the first 16 bytes are compared, because CBC output goes on with a padding block that
    // the vector doesn't list.
    EXPECT_EQ(enc->substr(0, 16), test::fromHex(c.cipher));
    // CTR keeps the length, 16 in and 16 out; CBC padding adds a full block to input that already
    // fills its blocks, giving 32.
    EXPECT_EQ(enc->size(), c.mode == AesMode::kCbc ? 32u : 16u);
    auto dec = aesDecrypt(c.mode, test::fromHex(c.key), test::fromHex(c.iv), *enc);
    ASSERT_TRUE(dec);
    EXPECT_EQ(*dec, plain);
  }
  const std::string key(32, 'k'), iv(16, 'i');
  EXPECT_FALSE(aesEncrypt(AesMode::kCbc, std::string(20, 'k'), iv, plain)) << "key size";
  EXPECT_FALSE(aesEncrypt(AesMode::kCtr, key, std::string(12, 'i'), plain)) << "IV size";
  EXPECT_FALSE(aesDecrypt(AesMode::kCbc, key, iv, std::string(17, 'x'))) << "not whole blocks";
  // The length is valid here, so the refusal has to come from the padding found after decrypting;
  // fixed inputs keep that outcome the same on each run.
  EXPECT_FALSE(aesDecrypt(AesMode::kCbc, key, iv, std::string(16, 'x'))) << "bad padding";
}

}  // namespace
}  // namespace mx::e2ee
