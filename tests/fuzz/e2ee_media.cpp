// An encrypted media file as downloaded for a secure chat: whatever bytes and hashes arrive,
// decryption refuses them without a crash unless they are the file's own; and any plain file
// encrypted and then decrypted gives back its bytes, while one flipped byte anywhere in the
// upload is refused.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "clients/e2ee/media_crypto.h"
#include "tests/fuzz/support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using mx::fuzz::broken;
  FuzzedDataProvider in(data, size);
  const std::string typeKey =
      in.PickValueInArray({"WhatsApp Image Keys", "WhatsApp Video Keys", "WhatsApp Audio Keys",
                           "WhatsApp Document Keys"});
  const std::string key = in.ConsumeBytesAsString(mx::e2ee::kMediaKeySize);
  const std::string fileSha = in.ConsumeBytesAsString(in.ConsumeIntegralInRange(0, 40));
  const std::string encSha = in.ConsumeBytesAsString(in.ConsumeIntegralInRange(0, 40));
  const std::string bytes = in.ConsumeRemainingBytesAsString();

  // Hostile: a file and hashes of the sender's choosing.
  (void)mx::e2ee::decryptMedia(bytes, key, typeKey, fileSha, encSha);

  if (key.size() != mx::e2ee::kMediaKeySize) return 0;
  auto enc = mx::e2ee::encryptMedia(bytes, key, typeKey);
  if (!enc) broken("a plain file did not encrypt", enc.error().text());
  auto plain = mx::e2ee::decryptMedia(enc->file, key, typeKey, enc->fileSha256, enc->fileEncSha256);
  if (!plain || *plain != bytes) broken("a file did not decrypt to its bytes");
  if (!enc->file.empty()) {
    std::string tampered = enc->file;
    const size_t at = bytes.empty() ? 0 : static_cast<unsigned char>(bytes[0]) % tampered.size();
    tampered[at] = static_cast<char>(tampered[at] ^ 0x01);
    if (mx::e2ee::decryptMedia(tampered, key, typeKey, enc->fileSha256, enc->fileEncSha256))
      broken("a tampered file decrypted");
  }
  return 0;
}
