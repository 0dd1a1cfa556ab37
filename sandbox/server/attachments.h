// Reads the attachments a control call asks a message to carry (sandbox/PROTOCOL.md,
// POST /control/messages): the message's own `kind` plus any entries of `attachments`.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sandbox/server/model.h"

namespace mx::sandbox {

// What the description makes of a message besides its text.
struct MessageBody {
  std::vector<Attachment> attachments;  // in the order given: `kind` first, then the list
  bool admin = false;                   // kind "service"
};

// mediaBase: where default attachment URLs point ("http://host:port/media/").
// Throws BadInput for an unknown kind, a field of the wrong type, an ephemeral flag on a kind
// that cannot be ephemeral, or too many attachments.
MessageBody messageBodyOf(const nlohmann::json& desc, const std::string& mediaBase);

inline constexpr size_t kMaxAttachmentsPerMessage = 20;

}  // namespace mx::sandbox
