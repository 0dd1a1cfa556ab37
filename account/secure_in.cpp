// Secure messages as the E2EE client delivers them: stored, announced, edited and withdrawn,
// and the account's own reads on its other devices.
#include <nlohmann/json.hpp>

#include "account/account.h"
#include "clients/e2ee.h"
#include "store/convert_secure.h"
#include "store/live_msg.h"
#include "store/store.h"
#include "store/views.h"

namespace mx {

void Account::onSecureMessage(const WAMessageEvent& ev) {
  SecureChange change = convertSecure(ev);
  switch (change.kind) {
    case SecureChange::Kind::kNone:
      return;
    case SecureChange::Kind::kStore:
      storeSecure(ev.info, std::move(change.msg));
      return;
    case SecureChange::Kind::kRevoke:
      // Only the sender withdraws a message, and only in its own chat.
      markUnsent(ev.info.chat.user, change.targetId, ev.info.sender.user);
      return;
    case SecureChange::Kind::kEdit: {
      // Only the sender edits a message, and only in its own chat.
      Store& st = store();
      MutexLock l(st.mu);
      Thread* t = st.findThread(ev.info.chat.user);
      if (!t) return;
      for (auto m = t->Msgs.rbegin(); m != t->Msgs.rend(); ++m) {
        if (m->id() != change.targetId) continue;
        if (m->sender() == ev.info.sender.user) {
          m->setText(change.text);
          st.markDirty();
        }
        return;
      }
      return;
    }
  }
}

void Account::onUndecryptable(const WAUndecryptableEvent& ev) {
  if (ev.hide) return;
  Msg m;
  m.setId(ev.info.id);
  m.setText(kUndecryptableText);
  storeSecure(ev.info, std::move(m));
}

void Account::onSecureReceipt(const WAReceiptEvent& ev) {
  if (ev.type != kWAReceiptReadSelf) return;
  Store& st = store();
  MutexLock l(st.mu);
  st.markRead(ev.chat.user, ev.timestampMs);
}

void Account::storeSecure(const WAMessageInfo& info, Msg m) {
  int64_t own = 0;
  const ViewCtx v = viewCtx(&own);
  m.E2EE = true;
  m.Date = info.timestampMs / 1000;
  m.setSender(info.sender.user);
  m.Out = info.fromMe || (own != 0 && info.sender.user == std::to_string(own));

  nlohmann::json event;
  std::string tid;
  bool placeholderName = false;
  {
    Store& st = store();
    MutexLock l(st.mu);
    Thread& t = st.thread(info.chat.user);
    tid = t.TID;
    t.E2EE = true;
    if (info.chat.server == kWAServerGroup) t.Group = true;

    if (auto c = st.Contacts.find(info.sender.user); c != st.Contacts.end()) {
      m.setSenderName(c->second.Name);
    } else if (!badName(info.pushName)) {
      m.setSenderName(info.pushName);
    }
    if (!t.Group && badName(t.Name)) {
      t.Name.clear();
      // The contact is filed under the chat's own id, before any secure-chat translation.
      if (auto c = st.Contacts.find(info.chat.user); c != st.Contacts.end()) {
        t.Name = c->second.Name;
        t.Avatar = c->second.Avatar;
      } else if (!m.Out && !m.senderName().empty()) {
        t.Name = m.senderName();
      }
      placeholderName = badName(t.Name);
    }

    event = addLiveMsg(st, t, std::move(m), v);
  }
  if (placeholderName) learnName(tid);
  if (!event.is_null()) b_.emit(event);
}

void Account::markUnsent(const std::string& threadId, const std::string& msgId,
                         std::optional<std::string> sender) {
  std::string tid;
  bool changed = false;
  {
    Store& st = store();
    MutexLock l(st.mu);
    Thread* t = st.findThread(threadId);
    if (!t) return;
    tid = t->TID;
    // Every copy: a message may be in the list twice.
    for (Msg& m : t->Msgs) {
      if (m.id() != msgId || m.Unsent || !m.gone().empty()) continue;
      if (sender && m.sender() != *sender) continue;
      m.setGone(kGoneUnsent);
      changed = true;
    }
    if (changed) st.markDirty();
  }
  if (!changed) return;
  b_.emit(unsentEvent(tid, msgId, viewCtx()));
}

}  // namespace mx
