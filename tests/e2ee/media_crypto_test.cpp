// Encrypted media: the service's encryption agrees byte for byte with an independent
// implementation, and every kind of damage to a downloaded file is refused before any bytes
// come out.
#include "clients/e2ee/media_crypto.h"

#include <gtest/gtest.h>

#include <string>

#include "clients/e2ee/crypto.h"
#include "tests/e2ee/hex.h"
#include "tests/e2ee/media_vectors.h"

namespace mx::e2ee {
namespace {

// The tests encrypt a computed plaintext and decrypt it again, first against stored vectors, then
// with one input spoiled at a time. The plaintext must follow the formula the vectors were made
// with: byte i is (7i + 3) mod 256, so it runs 3, 10, 17 and wraps from 255 at i = 36 to 6 at i =
// 37. Changing it breaks each vector's file and hashes.
std::string vectorPlain(int n) {
  std::string p;
  for (int i = 0; i < n; ++i) p.push_back(static_cast<char>((i * 7 + 3) % 256));
  return p;
}

TEST(MediaCrypto, MatchesTheIndependentVectors) {
  for (const MediaVector& v : kMediaVectors) {
    SCOPED_TRACE(std::string(v.typeKey) + ", " + std::to_string(v.plainSize) + " bytes");
    const std::string plain = vectorPlain(v.plainSize);
    auto enc = encryptMedia(plain, test::fromHex(v.mediaKey), v.typeKey);
    ASSERT_TRUE(enc) << enc.error().text();
    EXPECT_EQ(enc->file, test::fromHex(v.file));
    EXPECT_EQ(enc->fileSha256, test::fromHex(v.fileSha256));
    EXPECT_EQ(enc->fileEncSha256, test::fromHex(v.fileEncSha256));
    // Decryption starts from the vector's file and not from enc, so it is checked on its own.
    auto dec = decryptMedia(test::fromHex(v.file), test::fromHex(v.mediaKey), v.typeKey,
                            test::fromHex(v.fileSha256), test::fromHex(v.fileEncSha256));
    ASSERT_TRUE(dec) << dec.error().text();
    EXPECT_EQ(*dec, plain);
  }
}

TEST(MediaCrypto, DamagedDownloadsAreRefused) {
  const std::string key = randomBytes(kMediaKeySize);
  const std::string plain = vectorPlain(5000);
  auto enc = encryptMedia(plain, key, "WhatsApp Video Keys");
  ASSERT_TRUE(enc);
  struct Case {
    const char* name;
    std::string file, key, type, sha, encSha;
  };
  // The string is taken by value, so the original stays whole for the other cases; XOR with 1
  // changes the byte whatever it was.
  auto flipped = [](std::string s, size_t at) {
    s[at] = static_cast<char>(s[at] ^ 1);
    return s;
  };
  const std::string& f = enc->file;
  // A file changed before its MAC, with the outer hash made to match: only the MAC catches it.
  const std::string body = flipped(f, 100);
  // The last byte of the file belongs to the MAC, so here the ciphertext is intact and the MAC is
  // not.
  const std::string tail = flipped(f, f.size() - 1);
  // Where the file itself is altered or cut, its outer hash is recomputed; otherwise that hash
  // would refuse it first and the later checks would go untested. The plain hash is flipped at
  // index 31, its last byte, so a comparison that stops early would show.
  const Case cases[] = {
      {"ciphertext changed", body, key, "WhatsApp Video Keys", enc->fileSha256, sha256(body)},
      {"MAC changed", tail, key, "WhatsApp Video Keys", enc->fileSha256, sha256(tail)},
      {"outer hash wrong", f, key, "WhatsApp Video Keys", enc->fileSha256,
       flipped(enc->fileEncSha256, 0)},
      {"plain hash wrong", f, key, "WhatsApp Video Keys", flipped(enc->fileSha256, 31),
       enc->fileEncSha256},
      {"other type key", f, key, "WhatsApp Image Keys", enc->fileSha256, enc->fileEncSha256},
      {"other media key", f, flipped(key, 0), "WhatsApp Video Keys", enc->fileSha256,
       enc->fileEncSha256},
      {"truncated below the MAC", f.substr(0, 9), key, "WhatsApp Video Keys", enc->fileSha256,
       sha256(f.substr(0, 9))},
      {"truncated mid-block", f.substr(0, 20), key, "WhatsApp Video Keys", enc->fileSha256,
       sha256(f.substr(0, 20))},
      {"short media key", f, key.substr(0, 31), "WhatsApp Video Keys", enc->fileSha256,
       enc->fileEncSha256},
      {"short hash", f, key, "WhatsApp Video Keys", enc->fileSha256.substr(1), enc->fileEncSha256},
  };
  for (const Case& c : cases) {
    auto got = decryptMedia(c.file, c.key, c.type, c.sha, c.encSha);
    EXPECT_FALSE(got) << c.name;
  }
  // The control: the same file, key and hashes undamaged do decrypt, so the refusals above come
  // from the damage alone.
  auto good = decryptMedia(f, key, "WhatsApp Video Keys", enc->fileSha256, enc->fileEncSha256);
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, plain);
  // Encryption refuses a key one byte short as well, not just decryption.
  EXPECT_FALSE(encryptMedia(plain, key.substr(1), "WhatsApp Video Keys"));
}

}  // namespace
}  // namespace mx::e2ee
