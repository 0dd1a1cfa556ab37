// The plaintext a secure message carries between devices: a JSON object naming its application
// ("consumer" for chats, "rich" for previews, galleries and stickers) with its payload and the
// id of the message it answers. Each media sub-message travels as the Base64 of an envelope of
// its own ({"v":1,"record":{...}}), so it can fail to decode while the message decodes.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "clients/e2ee.h"

namespace mx::e2ee {

using MessageBody = std::variant<WAOtherApplication, WAConsumerMessage, WARichMessage>;

std::string encodeBody(const MessageBody& body, const std::string& quotedId = {});

struct DecodedBody {
  MessageBody body;
  std::string quotedId;
};
// kBadResponse when the plaintext is no JSON object or its payload is of the wrong shape. An
// application or content kind this side doesn't know decodes as "other" / unknown; a media
// sub-message that doesn't decode arrives as nullopt.
Result<DecodedBody> decodeBody(std::string_view plaintext);

// A media sub-message's envelope alone (what decodeBody reads inside a message), for peers that
// need to build a broken one.
std::string encodeSubEnvelope(int version, const std::string& recordJson);

}  // namespace mx::e2ee
