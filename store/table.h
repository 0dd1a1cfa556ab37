// Folding a Messenger sync table into the chat store: the pure core that applies every row under
// the store lock the caller holds, and the shell that takes the lock and emits what the core
// collected once it is released.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "clients/messenger.h"
#include "store/store.h"
#include "store/views.h"

namespace mx {

// What a table leaves for the caller to do after the store lock is released.
struct TableOutcome {
  // "message" and "msg_react" events, in the order they arose: new messages first, then
  // reaction changes.
  std::vector<nlohmann::json> events;
  // Ids of one-to-one chats that got another's message while their name is a placeholder, in
  // order; an id may repeat.
  std::vector<std::string> learnNames;
  // A quiet table only: the ids of the messages it added to the store (not those it updated),
  // for the caller that decides itself what to announce.
  std::vector<std::string> added;
};

// Applies every row of table to st. A quiet table changes the store as a live one does, but its
// new messages are neither counted as unread, nor announced, nor put on the name list; reaction
// changes are announced either way. Rows with ids that are not positive, rows naming unknown
// chats or messages and messages that convert to nothing are skipped. Texts, edits and chat
// previews are cut to kMaxTextBytes.
TableOutcome applyTable(Store& st, const SyncTable& table, int64_t ownUserId, bool quiet,
                        const ViewCtx& v) REQUIRES(st.mu);

using EventSink = std::function<void(nlohmann::json)>;

// Takes the store lock, applies table (nothing when null), releases the lock and then hands
// each event to emit in order (a null emit drops them). Returns the ids whose names should be
// learned. With userGen given, a table fetched for an earlier user of the store (st.userGen has
// moved on) is dropped whole. With added given, a quiet table's TableOutcome::added is appended
// to it.
std::vector<std::string> applySyncTable(Store& st, const SyncTable* table, int64_t ownUserId,
                                        bool quiet, const ViewCtx& v, const EventSink& emit,
                                        std::optional<uint64_t> userGen = std::nullopt,
                                        std::vector<std::string>* added = nullptr) EXCLUDES(st.mu);

}  // namespace mx
