// Live updates of the Instagram connection applied to the store, and announced to the host.
#include <nlohmann/json.hpp>

#include "account/account.h"
#include "base/fold.h"
#include "base/overload.h"
#include "store/convert_ig.h"
#include "store/live_msg.h"
#include "store/store.h"
#include "store/views.h"

namespace mx {

void Account::igDelta(const ContextPtr& run, const std::shared_ptr<InstagramClient>& cli,
                      const IGUpdate& up) {
  const int64_t me = igMe();
  const std::string& t = up.threadId;
  std::visit(
      Overload{
          [&](const IGNameChanged&) {
            if (t.empty()) return;
            runTasks_.spawn([this, run, cli, t] { igRefreshThread(run, cli, t); });
          },
          [&](const IGNewMessage& nm) {
            if (!nm.message) return;
            const std::string tid = t.empty() ? nm.message->threadId : t;
            // Without any thread id the message has no chat to go to.
            if (tid.empty()) return;
            if (!igEnsureThread(run, *cli, tid)) {
              // Its details couldn't be fetched: a bare chat that a later fetch completes.
              MutexLock l(store().mu);
              store().thread(tid);
              store().markDirty();
            }
            auto m = igConvert(nm.message, me, b_.clock().unixSeconds());
            if (!m) return;
            const ViewCtx v = viewCtx();
            nlohmann::json event;
            {
              Store& st = store();
              MutexLock l(st.mu);
              Thread& th = st.thread(tid);
              if (!m->senderName().empty()) {
                // Named by the record.
              } else if (auto c = st.Contacts.find(m->sender()); c != st.Contacts.end()) {
                m->setSenderName(c->second.Name);
              }
              event = addLiveMsg(st, th, std::move(*m), v);
            }
            if (!event.is_null()) b_.emit(event);
          },
          [&](const IGReactionAdded& r) {
            igSetReact(t, r.messageId, r.reaction.userMessagingId, r.reaction.reaction);
          },
          [&](const IGReactionRemoved& r) { igSetReact(t, r.messageId, r.userMessagingId, ""); },
          [&](const IGMarkedRead& r) {
            MutexLock l(store().mu);
            if (!store().findThread(t)) return;
            store().markRead(t, r.readMs);
          },
          [&](const IGEdited& e) {
            if (e.messageId.empty()) return;
            MutexLock l(store().mu);
            store().editMsg(e.messageId, firstBytes(e.text, kMaxTextBytes));
          },
          [&](const IGUnsent& u) {
            if (!u.messageId.empty()) markUnsent(t, u.messageId);
          },
          [](const IGIgnoredUpdate&) {},
      },
      up.change);
}

// Sets one user's reaction on a stored message; a removal arrives as empty text. An unknown chat
// or message ends the call without an event.
void Account::igSetReact(const std::string& threadId, const std::string& msgId, int64_t user,
                         const std::string& text) {
  const ViewCtx v = viewCtx();
  nlohmann::json event;
  {
    Store& st = store();
    MutexLock l(st.mu);
    Thread* t = st.findThread(threadId);
    if (!t) return;
    auto m =
        std::find_if(t->Msgs.begin(), t->Msgs.end(), [&](const Msg& x) { return x.id() == msgId; });
    if (m == t->Msgs.end()) return;
    m->setReact(std::to_string(user), text);
    st.markDirty();
    // Built while the lock still protects the chat and message it reads.
    event = reactEvent(*t, *m, v);
  }
  b_.emit(event);
}

}  // namespace mx
