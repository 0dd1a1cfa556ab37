// What marking a chat read tells the service: the thread mark-read tasks of the plain side and,
// for an end-to-end encrypted chat, read receipts for the peers' recent messages. Pure: built
// from what MarkRead copied out of the store under its lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "clients/e2ee.h"
#include "clients/messenger.h"
#include "store/store.h"

namespace mx {

// Read receipts look at this many newest messages of a chat.
inline constexpr size_t kReceiptWindow = 30;

// A peer's user id -> that peer's message ids, newest first.
using ReceiptBatch = std::map<std::string, std::vector<std::string>>;

// The batch for a chat's messages (oldest first): among the newest kReceiptWindow, those that are
// end-to-end encrypted and not the account's own.
ReceiptBatch receiptBatch(const std::vector<Msg>& msgs);

// The mark-read tasks for a chat, one per identifier that is marked: its TID, then its FBKey.
// An identifier is skipped when empty or not a decimal 64-bit number, and, in a secure chat,
// when it equals the TID, so a secure chat is marked only under the ordinary key it replaced.
std::vector<ThreadMarkReadTask> markReadTasks(std::string_view tid, std::string_view fbKey,
                                              bool e2ee, int64_t watermarkMs);

// Addresses on the end-to-end encrypted side: a chat's is its thread id at "g.us" for a group
// and at "msgr" otherwise; a person's is the user id at "msgr".
WAAddress waChatAddress(std::string_view tid, bool group);
WAAddress waUserAddress(std::string_view uid);

// One receipt for one peer's messages in a chat. sender is the peer's address in a group and
// empty in a one-to-one chat.
struct ReadReceipt {
  WAAddress chat;
  WAAddress sender;
  std::vector<std::string> ids;
};

// The receipts a batch turns into, one per peer.
std::vector<ReadReceipt> readReceipts(std::string_view tid, bool group, const ReceiptBatch& batch);

// A decimal 64-bit number taken whole ("12", "-3"); false for anything else, "" and "+1"
// included.
bool parseThreadKey(std::string_view text, int64_t& key);

}  // namespace mx
