// Read marks, unsend and chat deletion.
//
// Each reads what it needs from the store under its lock, talks to the service without it, and
// (for unsend and deletion) changes the store only once the service accepted the action.
#include "messenger/chat_actions.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "account/account.h"
#include "clients/e2ee.h"
#include "ig/actions.h"
#include "messenger/e2ee.h"
#include "messenger/read_marks.h"
#include "store/store.h"
#include "store/views.h"

namespace mx {
namespace {

using namespace std::chrono_literals;

// A read mark runs on its own and gives up after this long.
constexpr std::chrono::milliseconds kMarkReadDeadline = 20s;
// How long an unsend or a deletion waits for the live connection to carry it.
constexpr std::chrono::milliseconds kCanSendWait = 15s;

constexpr std::string_view kNoMsgId = "Thiếu mã tin nhắn";
constexpr std::string_view kNoChat = "Không tìm thấy cuộc trò chuyện";
constexpr std::string_view kNoMsg = "Không tìm thấy tin nhắn";
constexpr std::string_view kNotOwn = "Chỉ thu hồi được tin do bạn gửi";
constexpr std::string_view kNoE2EE = "Chưa kết nối phần mã hoá của Messenger, thử lại sau ít phút";
constexpr std::string_view kNoClient = "Messenger chưa kết nối";
constexpr std::string_view kNotReady = "Messenger chưa sẵn sàng, thử lại sau";
constexpr std::string_view kUnsendFailed = "Thu hồi thất bại: ";
constexpr std::string_view kBadChatKey = "Mã cuộc trò chuyện không hợp lệ";
constexpr std::string_view kDeleteFailed = "Xoá cuộc trò chuyện thất bại: ";

// The client, once its live connection can carry an action.
Result<std::shared_ptr<MessengerClient>> readyClient(std::shared_ptr<MessengerClient> cli,
                                                     const ContextPtr& ctx) {
  if (!cli) return Error(std::string(kNoClient));
  if (!cli->waitUntilCanSend(ctx, kCanSendWait).ok()) return Error(std::string(kNotReady));
  return cli;
}

// What MarkRead copies out of the store.
struct ReadMark {
  std::string tid;
  std::string fbKey;
  bool e2ee = false;
  bool group = false;
  int64_t watermarkMs = 0;
  ReceiptBatch batch;
};

}  // namespace

namespace messenger {

void startMarkRead(Account& a, const std::string& threadId) {
  // On the account's own tasks: it outlives the request, and the account's end waits for it.
  // A purged account starts nothing more.
  a.spawnTask([&a, threadId] { markRead(a, threadId); });
}

void markRead(Account& a, const std::string& threadId) {
  // Not the request's context: the mark goes on after the answer. Ending with the account
  // keeps its destruction from waiting out the deadline.
  ContextPtr ctx = Context::withTimeout(a.life(), kMarkReadDeadline);
  if (ctx->done()) return;
  ReadMark mark;
  {
    Store& st = a.store();
    MutexLock l(st.mu);
    Thread* t = st.findThread(threadId);
    if (!t) return;
    mark.watermarkMs = a.host().clock().unixMillis();
    t->Unread = 0;
    t->ReadTS = mark.watermarkMs;
    st.markDirty();
    mark.tid = t->TID;
    mark.fbKey = t->FBKey;
    mark.e2ee = t->E2EE;
    mark.group = t->Group;
    mark.batch = receiptBatch(t->Msgs);
  }
  if (a.host().mode().instagram) {
    ctx->cancel();
    ig::markRead(a, mark.tid);
    return;
  }
  if (auto cli = a.client()) {
    for (const auto& task : markReadTasks(mark.tid, mark.fbKey, mark.e2ee, mark.watermarkMs)) {
      (void)cli->executeTasks(ctx, {task});  // the store is marked whatever the service says
    }
  }
  // The peers' read receipts of a secure chat go through the end-to-end encrypted side.
  if (auto wa = waClient(a); wa && mark.e2ee && !mark.batch.empty()) {
    const int64_t now = a.host().clock().unixMillis();
    for (const ReadReceipt& r : readReceipts(mark.tid, mark.group, mark.batch)) {
      (void)wa->markRead(ctx, r.ids, now, r.chat, r.sender);  // the store is marked already
    }
  }
  ctx->cancel();
}

Outcome unsend(Account& a, const ContextPtr& ctx, const std::string& threadId,
               const std::string& msgId) {
  if (msgId.empty()) return Error(std::string(kNoMsgId));
  std::optional<Msg> m;
  std::string tid;
  bool group = false;
  {
    Store& st = a.store();
    MutexLock l(st.mu);
    const Thread* t = st.findThread(threadId);
    if (!t) return Error(std::string(kNoChat));
    tid = t->TID;
    group = t->Group;
    for (const Msg& x : t->Msgs) {
      if (x.id() == msgId) {
        m = x;
        break;
      }
    }
  }
  if (!m) return Error(std::string(kNoMsg));
  if (!m->Out) return Error(std::string(kNotOwn));
  if (m->Unsent) return {};

  if (m->E2EE) {
    auto wa = waClient(a);
    if (!wa || !wa->isConnected()) return Error(std::string(kNoE2EE));
    const WAAddress chat = waChatAddress(tid, group);
    WAMessageKey key{chat.text(), msgId, /*fromMe=*/true, ""};
    if (group) key.participant = waUserAddress(std::to_string(a.uid())).text();
    const WAConsumerMessage revoke{WAApplicationData{key}};
    auto sent = wa->sendMessage(ctx, chat, revoke, std::to_string(newOfflineThreadingId()));
    if (!sent) return Error::wrap(kUnsendFailed, sent.error());
    a.markUnsent(tid, msgId);
    return {};
  }
  if (a.host().mode().instagram) {
    if (auto r = ig::unsend(a, ctx, tid, msgId); !r) return r;
    a.markUnsent(tid, msgId);
    return {};
  }

  auto cli = readyClient(a.client(), ctx);
  if (!cli) return cli.error();
  DeleteMessageTask task;
  task.messageId = msgId;
  if (auto r = (*cli)->executeTasks(ctx, {task}); !r.ok()) {
    return Error::wrap(kUnsendFailed, r.error());
  }
  a.markUnsent(tid, msgId);
  return {};
}

Outcome deleteChat(Account& a, const ContextPtr& ctx, const std::string& threadId) {
  std::string key;  // the thread's key in the store
  std::string serviceId;
  int syncGroup = kSyncGroupMain;
  {
    Store& st = a.store();
    MutexLock l(st.mu);
    key = st.resolve(threadId);
    auto it = st.Threads.find(key);
    if (it == st.Threads.end()) return {};  // nothing to delete is no error
    const Thread& t = it->second;
    serviceId = t.TID;
    // A secure chat that replaced an ordinary one is deleted under that one's key.
    if (t.E2EE && !t.FBKey.empty()) {
      serviceId = t.FBKey;
      syncGroup = kSyncGroupSecure;
    }
  }
  if (a.host().mode().instagram) {
    if (auto r = ig::deleteChat(a, ctx, serviceId); !r) return r;
  } else {
    DeleteThreadTask task;
    if (!parseThreadKey(serviceId, task.threadKey)) return Error(std::string(kBadChatKey));
    task.removeType = 0;
    task.syncGroup = syncGroup;
    auto cli = readyClient(a.client(), ctx);
    if (!cli) return cli.error();
    if (auto r = (*cli)->executeTasks(ctx, {task}); !r.ok()) {
      return Error::wrap(kDeleteFailed, r.error());
    }
  }
  // The Hybrid entry that may lead to the chat stays.
  Store& st = a.store();
  MutexLock l(st.mu);
  st.Threads.erase(key);
  st.markDirty();
  return {};
}

}  // namespace messenger
}  // namespace mx
