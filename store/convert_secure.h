// Turns a decrypted secure message into what the store does with it: a message to store, an
// edit or a withdrawal of an earlier message, or nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "clients/e2ee.h"
#include "store/store.h"

namespace mx {

// The text of a message that reached the account's device but could not be decrypted.
inline constexpr std::string_view kUndecryptableText =
    "⚠️ Không giải mã được tin này, hãy xem trên Messenger";

struct SecureChange {
  enum class Kind { kNone, kStore, kEdit, kRevoke };
  Kind kind = Kind::kNone;
  // kStore: the message, with its id, content, media and reply set (date, sender and direction
  // are the caller's, from the event's information).
  Msg msg;
  // kEdit, kRevoke: the message concerned; kEdit: its new text.
  std::string targetId;
  std::string text;
};

// What ev asks of the store. Texts are cut to kMaxTextBytes.
SecureChange convertSecure(const WAMessageEvent& ev);

// Sets m's text, kind and media from one piece of ordinary chat content. Kinds that store
// nothing (edits, reactions, poll votes, unknown ones) leave m as it is.
void fillConsumer(Msg& m, const WAContent& content);

// A stored reference to a file, when the transport and its integral part are present.
std::optional<WAMedia> mediaFrom(const std::optional<WAMediaTransport>& transport,
                                 std::string_view mediaType);

}  // namespace mx
