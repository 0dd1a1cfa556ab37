// Sending text and files: the chat is looked up and copied, the send goes out without any lock
// held, and only a message the service accepted is stored.
#include "messenger/send.h"

#include <chrono>
#include <optional>
#include <vector>

#include "account/account.h"
#include "base/image_size.h"
#include "ig/actions.h"
#include "messenger/e2ee.h"
#include "messenger/media_in.h"
#include "messenger/read_marks.h"
#include "messenger/send_rules.h"
#include "store/store.h"

namespace mx {
namespace {

using namespace std::chrono_literals;

// Each attempt first waits this long at most for the connection to carry sends.
constexpr std::chrono::milliseconds kReadyWait = 15s;
constexpr int kSendAttempts = 3;

constexpr std::string_view kNoChat = "Không tìm thấy cuộc trò chuyện";
constexpr std::string_view kNotConnected = "Messenger chưa kết nối";

// The chat filed under threadId (after the secure-chat mapping), without its messages.
// *userGen gets the store's userGen the copy was taken under.
std::optional<Thread> chatCopy(Store& st, std::string_view threadId, uint64_t* userGen)
    EXCLUDES(st.mu) {
  MutexLock l(st.mu);
  *userGen = st.userGen;
  const Thread* found = st.findThread(threadId);
  if (!found) return std::nullopt;
  const Thread& t = *found;
  Thread copy;
  copy.TID = t.TID;
  copy.Group = t.Group;
  copy.E2EE = t.E2EE;
  copy.FBKey = t.FBKey;
  copy.Name = t.Name;
  copy.Pending = t.Pending;
  copy.IGKey = t.IGKey;
  copy.IGLong = t.IGLong;
  return copy;
}

// The chat's number at the service; 0 (which the service refuses) when its id is no number.
int64_t serviceId(const Thread& t) {
  int64_t id = 0;
  return parseThreadKey(t.TID, id) ? id : 0;
}

// Up to kSendAttempts tries of the batch, each after the connection says it can send; stops
// early once ctx has ended.
Result<std::optional<SyncTable>> sendBatch(MessengerClient& cli, const ContextPtr& ctx,
                                           const std::vector<MessengerTask>& tasks) {
  Error last("no attempt");
  for (int i = 0; i < kSendAttempts; ++i) {
    if (auto ready = cli.waitUntilCanSend(ctx, kReadyWait); !ready) {
      last = ready.error();
    } else if (auto answer = cli.executeTasks(ctx, tasks); !answer) {
      last = answer.error();
    } else {
      return answer;
    }
    if (ctx->done()) break;
  }
  return last;
}

// Stores a sent message in the chat filed under tid, if it is still there and the store still
// holds the user of userGen, and returns it with its sender set.
Msg storeSent(Account& a, const std::string& tid, uint64_t userGen, Msg m) {
  m.setSender(std::to_string(a.uid()));
  Store& st = a.store();
  MutexLock l(st.mu);
  // By the id the copy was taken under: a chat deleted or moved meanwhile gets nothing, and so
  // does the store once emptied for another user.
  if (st.userGen != userGen) return m;
  if (auto it = st.Threads.find(tid); it != st.Threads.end()) {
    st.addMsg(it->second, m);
    it->second.Unread = 0;
  }
  return m;
}

// A plain Messenger send, as sent: not stored yet.
Result<Msg> sendMeta(Account& a, const ContextPtr& ctx, const Thread& t, const std::string& text,
                     int64_t otid) {
  if (a.host().mode().instagram) return ig::send(a, ctx, t, text, otid);
  auto cli = a.client();
  if (!cli) return Error(std::string(kNotConnected));
  Clock& clock = a.host().clock();
  SendMessageTask send = sendTask(t, serviceId(t), otid);
  send.text = text;
  send.textHasLinks = textHasLinks(text);
  auto answer = sendBatch(*cli, ctx, {send, markReadAfterSend(send.threadId, clock.unixMillis())});
  if (!answer) return Error::wrap("Gửi tin Messenger thất bại: ", answer.error());
  Msg m;
  m.setId(sentMessageId(*answer, otid));
  m.Out = true;
  m.setText(text);
  m.Date = clock.unixSeconds();
  return m;
}

Result<Msg> sendMediaMeta(Account& a, const ContextPtr& ctx, const Thread& t, int64_t otid,
                          const MediaIn& media) {
  if (a.host().mode().instagram) {
    return ig::sendMedia(
        a, ctx, t, otid,
        ig::MediaOut{fileName(media), mime(media), media.Data, media.IsVideo, media.Caption});
  }
  auto cli = a.client();
  if (!cli) return Error(std::string(kNotConnected));
  const int64_t threadId = serviceId(t);
  const std::string name = fileName(media);
  auto uploaded = cli->upload(ctx, threadId, name, mime(media), media.Data);
  if (!uploaded) return Error::wrap("Tải tệp lên Messenger thất bại: ", uploaded.error());
  const int64_t attachment = attachmentId(*uploaded);
  if (attachment == 0) return Error("Messenger không nhận tệp này");

  Clock& clock = a.host().clock();
  SendMessageTask send = sendTask(t, threadId, otid);
  send.text = media.Caption;
  send.sendType = kSendTypeAttachment;
  send.attachmentIds = {attachment};
  auto answer = sendBatch(*cli, ctx, {send, markReadAfterSend(threadId, clock.unixMillis())});
  if (!answer) return Error::wrap("Gửi tệp Messenger thất bại: ", answer.error());
  Msg m = sentMediaMsg(media, name);
  m.setId(sentMessageId(*answer, otid));
  m.Out = true;
  m.Date = clock.unixSeconds();
  return m;
}

}  // namespace

namespace messenger {

Result<Msg> send(Account& a, const ContextPtr& ctx, const std::string& threadId,
                 const std::string& text) {
  uint64_t userGen = 0;
  auto t = chatCopy(a.store(), threadId, &userGen);
  if (!t) return Error(std::string(kNoChat));
  const int64_t otid = newOfflineThreadingId();
  auto sent =
      t->E2EE ? sendWA(a, ctx, *t, text, std::to_string(otid)) : sendMeta(a, ctx, *t, text, otid);
  if (!sent) return sent.error();
  return storeSent(a, t->TID, userGen, std::move(*sent));
}

Result<Msg> sendMedia(Account& a, const ContextPtr& ctx, const std::string& threadId,
                      MediaIn media) {
  uint64_t userGen = 0;
  auto t = chatCopy(a.store(), threadId, &userGen);
  if (!t) return Error(std::string(kNoChat));
  if (media.IsFile && a.host().mode().instagram) {
    return Error("Instagram không nhận tệp, chỉ gửi được ảnh hoặc video");
  }
  if (media.isPhoto() && (media.Width == 0 || media.Height == 0)) {
    if (auto size = imageSize(media.Data)) {
      media.Width = size->width;
      media.Height = size->height;
    }
  }
  const int64_t otid = newOfflineThreadingId();
  auto sent = t->E2EE ? sendMediaWA(a, ctx, *t, std::to_string(otid), media)
                      : sendMediaMeta(a, ctx, *t, otid, media);
  if (!sent) return sent.error();
  return storeSent(a, t->TID, userGen, std::move(*sent));
}

}  // namespace messenger
}  // namespace mx
