// The records through which the host sees the chats (dialog, message record, "message" event,
// contact record, search hit, reaction summary) and the listings built from the store. All are
// pure: the functions that read a Store expect its lock held, and nothing here takes a lock.
#pragma once

#include <cstddef>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/thread_annotations.h"
#include "store/store.h"

namespace mx {

// What the records need to know about the mode and the account they are shown for. The
// caller reads the session's fields under the Account lock and releases it before use.
struct ViewCtx {
  bool instagram = false;
  std::string acc;      // account id, in "message" events
  std::string ownName;  // the session's name: the sender shown for own messages
  std::string ownUID;   // the session's user id in decimal, empty when unknown

  std::string_view appName() const { return instagram ? "instagram" : "messenger"; }
  std::string_view keyPrefix() const { return instagram ? "ig:" : "fb:"; }
};

// Limits of the listings.
inline constexpr size_t kContactHits = 30;
inline constexpr size_t kSearchHits = 40;
inline constexpr size_t kSearchTextChars = 300;
// Queries shorter than this, once folded, find nothing.
inline constexpr size_t kMinQueryChars = 2;

// "fb:" or "ig:" followed by the thread id.
std::string chatKey(const ViewCtx& v, std::string_view tid);
// The thread's name, or the mode's generic user name when it is a placeholder.
std::string dispName(const Thread& t, bool instagram);
// "group" or "personal".
std::string_view category(const Thread& t);

// One chat in a list.
nlohmann::json dialog(const Thread& t, const ViewCtx& v);
// The same record written straight to JSON text, as dumpJSON would write dialog(t, v): a list
// of every chat is built this way without a JSON object per chat.
void writeDialog(JsonWriter& w, const Thread& t, const ViewCtx& v);
// One message, as a record of the chat filed under tid.
nlohmann::json outMsg(std::string_view tid, const Msg& m, const ViewCtx& v);
// The events that tell the host of a change, built here beside the records they carry:
// "message" announcing m, a message of t;
nlohmann::json msgEvent(const Thread& t, const Msg& m, const ViewCtx& v);
// "msg_react" with m's reactions now;
nlohmann::json reactEvent(const Thread& t, const Msg& m, const ViewCtx& v);
// "chat_rename" with t's name and picture now;
nlohmann::json renameEvent(const Thread& t, const ViewCtx& v);
// "msg_unsent" for the message msgId of the chat filed under tid;
nlohmann::json unsentEvent(std::string_view tid, std::string_view msgId, const ViewCtx& v);
// "<app>_status": the account acc shows `state` now.
nlohmann::json statusEvent(std::string_view appName, std::string_view acc, std::string_view state);
// The same event carrying the account's whole status record instead of its state.
nlohmann::json statusRecordEvent(std::string_view appName, std::string_view acc,
                                 nlohmann::json status);
// One {"e": emoji, "n": count} per distinct non-empty reaction, most frequent first.
nlohmann::json reactSummary(const Reacts& reacts);

// Contacts whose folded name contains the folded query, at most kContactHits, in no order;
// placeholder names and the account's own user are left out.
nlohmann::json contacts(const Store& st, std::string_view query, const ViewCtx& v) REQUIRES(st.mu);
// Messages whose folded text contains the folded query: the newest kSearchHits hits.
nlohmann::json search(const Store& st, std::string_view query, const ViewCtx& v) REQUIRES(st.mu);

// The chats a list shows (those with any activity or message), newest activity first.
std::vector<const Thread*> shownDialogs(const Store& st) REQUIRES(st.mu);

struct MsgPage {
  std::vector<Msg> msgs;  // oldest first
  bool isShort = false;   // fewer than the limit: the caller may fetch older history
};
// Up to limit messages of the chat filed under resolve(tid), ending just before the message
// with id before (empty: the newest). A before id not in the chat gives an empty short page.
MsgPage pageMsgs(const Store& st, std::string_view tid, size_t limit, std::string_view before)
    REQUIRES(st.mu);

}  // namespace mx
