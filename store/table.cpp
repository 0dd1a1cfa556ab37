#include "store/table.h"

#include <unordered_map>
#include <utility>

#include "base/fold.h"
#include "store/convert_meta.h"

namespace mx {
namespace {

std::string dec(int64_t id) { return std::to_string(id); }

// The first message, oldest first, with this id; null when none.
Msg* findMsg(Thread& t, std::string_view id) {
  for (Msg& m : t.Msgs) {
    if (m.id() == id) return &m;
  }
  return nullptr;
}

// Files the ordinary thread ordinaryKey under the secure chat secureId from now on, moving its
// messages (and its name, picture and kind when the secure chat has no name yet) across.
void applyMapping(Store& st, int64_t ordinaryKey, int64_t secureId) REQUIRES(st.mu) {
  if (ordinaryKey <= 0 || secureId <= 0 || ordinaryKey == secureId) return;
  std::string a = dec(ordinaryKey), b = dec(secureId);
  st.Hybrid[a] = b;
  auto it = st.Threads.find(a);
  if (it != st.Threads.end()) {
    Thread* ordinary = &it->second;  // references survive the rehash thread() may cause
    Thread& secure = st.thread(b);
    if (&secure != ordinary) {  // b itself mapped back to a: nothing to merge
      for (Msg& m : ordinary->Msgs) st.addMsg(secure, std::move(m));
      if (secure.Name.empty()) {
        secure.Name = ordinary->Name;
        secure.Avatar = ordinary->Avatar;
        secure.Group = ordinary->Group;
      }
      secure.FBKey = a;
      st.Threads.erase(a);
    }
  } else {
    st.thread(b).FBKey = a;
  }
  st.markDirty();
}

void applyContact(Store& st, const ContactRow& r) REQUIRES(st.mu) {
  if (r.contactId <= 0 || badName(r.name)) return;
  Contact& c = st.Contacts[dec(r.contactId)];
  if (r.name == c.Name && (r.pictureUrl.empty() || r.pictureUrl == c.Avatar)) return;
  c.Name = r.name;
  if (!r.pictureUrl.empty()) c.Avatar = r.pictureUrl;
  st.markDirty();
}

void applyThread(Store& st, const ThreadRow& r) REQUIRES(st.mu) {
  if (r.threadType == kThreadTypeIgnored || r.threadKey <= 0) return;
  Thread& t = st.thread(dec(r.threadKey));
  t.Group = !isOneToOneThreadType(r.threadType);
  if (isSecureThreadType(r.threadType)) t.E2EE = true;
  if (!badName(r.threadName)) t.Name = r.threadName;
  if (!r.pictureUrl.empty()) t.Avatar = r.pictureUrl;
  int64_t lastSec = r.lastActivityMs / 1000;
  if (lastSec >= t.Date) {
    t.Date = lastSec;
    if (!r.snippet.empty()) t.Last = firstBytes(r.snippet, kMaxTextBytes);
  }
  if (t.ReadTS < r.readWatermarkMs) t.ReadTS = r.readWatermarkMs;
  t.Pending = r.folderName == "pending";
  if (t.ReadTS >= r.lastActivityMs) {
    t.Unread = 0;
  } else if (t.Unread == 0) {
    t.Unread = 1;
  }
  st.markDirty();
}

void applyParticipant(Store& st, const ParticipantRow& r) REQUIRES(st.mu) {
  if (r.threadKey <= 0 || r.contactId <= 0) return;
  if (st.thread(dec(r.threadKey)).Members.insert(dec(r.contactId)).second) st.markDirty();
}

void applyThreadDelete(Store& st, const ThreadDeleteRow& r) REQUIRES(st.mu) {
  if (r.threadKey <= 0) return;
  st.Threads.erase(st.resolve(dec(r.threadKey)));  // Hybrid keeps its entry
  st.markDirty();
}

// A reaction set, or with an empty text a removal. Announced only when the message is known.
void applyReaction(Store& st, const ReactionRow& r, std::string_view text, const ViewCtx& v,
                   std::vector<nlohmann::json>& events) REQUIRES(st.mu) {
  if (r.threadKey <= 0 || r.actorId <= 0 || r.messageId.empty()) return;
  Thread* t = st.findThread(dec(r.threadKey));
  if (!t) return;
  Msg* m = findMsg(*t, r.messageId);
  if (!m) return;
  if (text.empty()) {
    m->setReact(dec(r.actorId), {});
  } else {
    m->setReact(dec(r.actorId), text);
  }
  st.markDirty();
  events.push_back(reactEvent(*t, *m, v));
}

// The service removed a message: one with content stays, marked removed; an empty one or a
// send not yet confirmed ("tmp" id) goes.
void applyMessageDelete(Store& st, const MessageDeleteRow& r) REQUIRES(st.mu) {
  if (r.threadKey <= 0 || r.messageId.empty()) return;
  Thread* t = st.findThread(dec(r.threadKey));
  if (!t) return;
  Msg* m = findMsg(*t, r.messageId);
  if (!m) return;
  if (!m->id().starts_with("tmp") && m->hasContent()) {
    m->setGone(kGoneRemoved);
  } else {
    t->Msgs.erase(t->Msgs.begin() + (m - t->Msgs.data()));
  }
  st.markDirty();
}

// A chat that a table adds messages to, found once by the rows' thread key, with its recent
// message ids indexed on first use. Nothing removes a thread or changes Hybrid while these are
// in use, so the address stays valid. Two keys may lead to one thread (an ordinary key and the
// secure id it maps to); each index then sees the other's inserts in the list's length and
// reads the list again.
struct ChatInTable {
  Thread* thread;
  RecentIds ids;
};
using ChatsByKey = std::unordered_map<int64_t, ChatInTable>;

ChatInTable& chatOf(Store& st, const ConvertedMsg& c, int64_t threadKey, ChatsByKey& chats)
    REQUIRES(st.mu) {
  auto it = chats.find(threadKey);
  if (it == chats.end()) {
    Thread& t = st.thread(c.threadKey);
    it = chats.emplace(threadKey, ChatInTable{&t, RecentIds(t.Msgs)}).first;
  }
  return it->second;
}

}  // namespace

TableOutcome applyTable(Store& st, const SyncTable& table, int64_t ownUserId, bool quiet,
                        const ViewCtx& v) {
  TableOutcome out;

  for (const auto& r : table.hybridThreads) {
    applyMapping(st, r.threadKey, r.secureThreadId);
    if (r.secureThreadId <= 0) continue;
    Thread& t = st.thread(dec(r.secureThreadId));
    t.E2EE = true;
    t.Group = r.isGroup;
    st.markDirty();
  }
  for (const auto& r : table.threadAuthorities) applyMapping(st, r.threadKey, r.secureThreadId);

  for (const auto& r : table.contactChecks) applyContact(st, r);
  for (const auto& r : table.contactReplaces) applyContact(st, r);
  for (const auto& r : table.threadReplaces) applyThread(st, r);
  for (const auto& r : table.threadUpserts) applyThread(st, r);
  for (const auto& r : table.participants) applyParticipant(st, r);
  for (const auto& r : table.threadDeletes) applyThreadDelete(st, r);
  for (const auto* marks : {&table.readMarks, &table.readMarksV2}) {
    for (const auto& r : *marks) {
      if (r.threadKey > 0) st.markRead(dec(r.threadKey), r.readWatermarkMs);
    }
  }
  st.fillFromContacts();
  // Nothing below changes a contact, a name, a picture or the kind of a chat, so filling again
  // can only complete chats that messages create.
  const size_t chatsFilled = st.Threads.size();

  std::vector<std::string> heardFrom;  // chats that got another's message, in order
  {
    // Only addMsg changes the message lists from here until the new messages are in, so each
    // chat's recent ids are read once for the whole table.
    ChatsByKey chats;

    // Older history: stored, never counted or announced.
    for (const auto& page : table.historyPages) {
      // Where the page's previous message went, per chat (a page may name several).
      std::unordered_map<const Thread*, size_t> after;
      for (const auto& sm : page.messages) {
        auto c = convertMeta(sm, ownUserId, st.Contacts);
        if (!c) continue;
        ChatInTable& chat = chatOf(st, *c, sm.row.threadKey, chats);
        const Msg* added =
            st.addHistoryMsg(*chat.thread, std::move(c->msg), chat.ids, &after[chat.thread]);
        if (added && quiet) out.added.push_back(std::string(added->id()));
      }
    }

    if (!quiet) out.events.reserve(table.newMessages.size());
    for (const auto& sm : table.newMessages) {
      auto c = convertMeta(sm, ownUserId, st.Contacts);
      if (!c) continue;
      ChatInTable& chat = chatOf(st, *c, sm.row.threadKey, chats);
      Thread& t = *chat.thread;
      const Msg* added = st.addMsg(t, std::move(c->msg), chat.ids);
      if (!added) continue;
      if (quiet) {
        out.added.push_back(std::string(added->id()));
        continue;
      }
      if (added->Out) {
        t.Unread = 0;
        t.ReadTS = added->Date * 1000;
      } else {
        ++t.Unread;
        heardFrom.push_back(t.TID);
      }
      out.events.push_back(msgEvent(t, *added, v));
    }
  }

  for (const auto& r : table.reactions) applyReaction(st, r, r.reaction, v, out.events);
  for (const auto& r : table.reactionRemovals) applyReaction(st, r, {}, v, out.events);
  for (const auto& r : table.edits) {
    if (!r.messageId.empty()) st.editMsg(r.messageId, firstBytes(r.text, kMaxTextBytes));
  }
  for (const auto& r : table.messageDeletes) applyMessageDelete(st, r);
  if (st.Threads.size() != chatsFilled) st.fillFromContacts();

  for (const auto& id : heardFrom) {
    const Thread* t = st.findThread(id);
    if (t && !t->Group && badName(t->Name)) out.learnNames.push_back(t->TID);
  }
  return out;
}

std::vector<std::string> applySyncTable(Store& st, const SyncTable* table, int64_t ownUserId,
                                        bool quiet, const ViewCtx& v, const EventSink& emit,
                                        std::optional<uint64_t> userGen,
                                        std::vector<std::string>* added) {
  if (!table) return {};
  TableOutcome out;
  {
    MutexLock lock(st.mu);
    if (userGen && *userGen != st.userGen) return {};
    out = applyTable(st, *table, ownUserId, quiet, v);
  }
  if (added) added->insert(added->end(), out.added.begin(), out.added.end());
  if (emit) {
    for (auto& ev : out.events) emit(std::move(ev));
  }
  return std::move(out.learnNames);
}

}  // namespace mx
