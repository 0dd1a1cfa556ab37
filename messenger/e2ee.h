// The end-to-end encrypted side's operations as the rest of this folder uses them: sends and
// downloads through the account's E2EE client.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace mx {

class Account;
class WAClient;
struct MediaIn;
class Msg;
struct Thread;
struct WAMedia;

namespace messenger {

// The account's E2EE client, or null.
std::shared_ptr<WAClient> waClient(Account& a);
// A send into the secure chat t (a copy taken from the store), as sent: not stored yet.
Result<Msg> sendWA(Account& a, const ContextPtr& ctx, const Thread& t, const std::string& text,
                   const std::string& msgId);
Result<Msg> sendMediaWA(Account& a, const ContextPtr& ctx, const Thread& t,
                        const std::string& msgId, const MediaIn& media);
// The decrypted bytes of an E2EE media reference.
Result<std::string> downloadWA(Account& a, const ContextPtr& ctx, const WAMedia& ref);

}  // namespace messenger
}  // namespace mx
