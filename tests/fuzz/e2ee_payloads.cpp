// What a peer's device sends once decrypted: the message plaintext with its media sub-messages,
// the stored form of a media file's integral part, and addresses; each must decode or be
// refused without a crash, and what decodes must encode and decode again to the same thing.
// The store's conversion of a decoded message must keep within the text limit.
#include <cstddef>
#include <cstdint>
#include <string>

#include "clients/e2ee.h"
#include "clients/e2ee/message_codec.h"
#include "store/convert_secure.h"
#include "tests/fuzz/support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using mx::fuzz::broken;
  const std::string_view in = mx::fuzz::asText(data, size);

  if (auto body = mx::e2ee::decodeBody(in)) {
    const std::string written = mx::e2ee::encodeBody(body->body, body->quotedId);
    auto again = mx::e2ee::decodeBody(written);
    if (!again) broken("an encoded message does not decode", written);
    if (mx::e2ee::encodeBody(again->body, again->quotedId) != written)
      broken("a message decoded again encodes otherwise", written);
    mx::WAMessageEvent ev;
    ev.info.id = "3EB0FUZZ";
    ev.body = body->body;
    ev.quotedId = body->quotedId;
    const mx::SecureChange change = mx::convertSecure(ev);
    if (change.msg.text().size() > mx::kMaxTextBytes || change.text.size() > mx::kMaxTextBytes)
      broken("a secure message's text over the limit");
  }

  if (auto integral = mx::decodeIntegral(in)) {
    auto back = mx::decodeIntegral(mx::encodeIntegral(*integral));
    if (!back || !(*back == *integral)) broken("an integral part does not survive its round trip");
  }

  if (auto address = mx::parseWAAddress(in)) {
    auto back = mx::parseWAAddress(address->text());
    if (!back || !(*back == *address)) broken("an address does not survive its text form");
  }
  return 0;
}
