/*
 * Carries out an account's Instagram actions through the client that a.igClient() returns; without
 * one, markRead returns quietly and the others fail with kNotConnected. The store's lock is held
 * only to copy fields out or to file a caption, never across a call to the client. Where a chat's
 * IGKey or IGLong is missing, igEnsureThread is called and the field is read again from the store.
 * A successful send starts markRead as a task of the account. Apart from the caption in sendMedia,
 * store changes are left to the callers.
 */
#include "ig/actions.h"

#include <chrono>

#include "account/account.h"
#include "base/fold.h"
#include "clients/instagram.h"
#include "store/store.h"

namespace mx::ig {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kRetryPause = 2s;
constexpr std::chrono::milliseconds kMarkReadLimit = 20s;

// A field of the chat filed under threadId now; empty when there is none.
std::string chatField(Account& a, const std::string& threadId, std::string Thread::*field) {
  // Returns a copy, because the Thread pointer may only be used while the lock is held.
  Store& st = a.store();
  MutexLock l(st.mu);
  const Thread* t = st.findThread(threadId);
  return t ? t->*field : std::string();
}

}  // namespace

// With the word "Gửi tin Instagram" a rate limit reads "Gửi tin Instagram thất bại: Instagram đang
// giới hạn, hãy chờ ít phút", and the client's own text is dropped. Other errors keep their text
// after the prefix.
Error sendErr(std::string_view word, const Error& err) {
  if (is(err, ErrKind::kRateLimited)) {
    return Error(std::string(word) + " thất bại: Instagram đang giới hạn, hãy chờ ít phút");
  }
  return Error::wrap(std::string(word) + " thất bại: ", err);
}

Result<Msg> send(Account& a, const ContextPtr& ctx, const Thread& t, const std::string& text,
                 int64_t otid) {
  auto cli = a.igClient();
  if (!cli) return Error(std::string(kNotConnected));
  IGTextSendVars v;
  v.threadId = t.TID;
  // The same id on the retry: a send whose answer was lost is not sent twice.
  v.offlineThreadingId = std::to_string(otid);
  v.text = text;
  auto sent = cli->sendText(ctx, v);
  // Two attempts at most: the second needs a failed first one, a live ctx and a pause that
  // returned true.
  if (!sent && !ctx->done() && ctx->sleep(kRetryPause)) sent = cli->sendText(ctx, v);
  if (!sent) return sendErr("Gửi tin Instagram", sent.error());

  Msg m;
  // An answer without a message id still gives the record an id, the offline threading id.
  m.setId(sent->messageId.empty() ? v.offlineThreadingId : sent->messageId);
  m.Out = true;
  m.setText(text);
  // The service's milliseconds become whole seconds; a timestamp below 1000 divides to 0, and the
  // host's clock is used instead.
  m.Date = sent->timestampMs / 1000 > 0 ? sent->timestampMs / 1000 : a.host().clock().unixSeconds();
  const std::string tid = t.TID;
  // The task may run after this call has returned, so it takes its own copy of the id rather than
  // a reference to t.
  a.spawnTask([&a, tid] { markRead(a, tid); });
  return m;
}

Result<Msg> sendMedia(Account& a, const ContextPtr& ctx, const Thread& t, int64_t otid,
                      const MediaOut& media) {
  auto cli = a.igClient();
  if (!cli) return Error(std::string(kNotConnected));
  // 0 stands for an unknown key. The caller's t is a copy that igEnsureThread can't update, hence
  // the second read through chatField. Without a key the send stops before anything is uploaded.
  int64_t key = decimalOrZero(t.IGKey);
  if (key == 0) {
    a.igEnsureThread(ctx, *cli, t.TID);
    key = decimalOrZero(chatField(a, t.TID, &Thread::IGKey));
  }
  if (key == 0) return Error("Chưa đọc được mã cuộc trò chuyện Instagram, thử lại sau");

  IGUploadVars up;
  up.threadKey = key;
  up.fileName = media.name;
  up.mime = media.mime;
  up.data = std::string(media.data);
  auto ids = cli->upload(ctx, up);
  if (!ids) return sendErr("Tải tệp lên Instagram", ids.error());
  int64_t attachment = 0;
  // The first id that isn't 0 wins, in this order: with videoId 0, audioId 0 and imageId 17,
  // attachment is 17. If all are 0, the upload counts as refused.
  for (int64_t id : {ids->videoId, ids->audioId, ids->imageId, ids->gifId, ids->fileId}) {
    if (id != 0) {
      attachment = id;
      break;
    }
  }
  if (attachment == 0) return Error("Instagram không nhận tệp này");

  IGMediaSendVars v;
  v.attachmentId = std::to_string(attachment);
  v.threadId = t.TID;
  v.offlineThreadingId = std::to_string(otid);
  // Tried once, unlike the text in send.
  auto sent = cli->sendMedia(ctx, v);
  if (!sent) return sendErr("Gửi tệp Instagram", sent.error());
  Msg m;
  m.setId(sent->messageId.empty() ? v.offlineThreadingId : sent->messageId);
  m.Out = true;
  m.Date = a.host().clock().unixSeconds();
  m.setKind(media.video ? kKindVideo : kKindPhoto);

  // The caption is a separate message, so it needs a new offline threading id; otid already
  // belongs to the media. The caller gets only the media's record back, which is why the caption
  // is stored here.
  if (!isBlank(media.caption)) {
    // A caption that fails is dropped: the file went.
    if (auto caption = send(a, ctx, t, media.caption, newOfflineThreadingId())) {
      caption->setSender(std::to_string(a.uid()));
      Store& st = a.store();
      MutexLock l(st.mu);
      // Looked up afresh, since the chat may have left the store while the lock was free; the
      // caption is then sent but not filed.
      if (auto it = st.Threads.find(t.TID); it != st.Threads.end()) {
        st.addMsg(it->second, std::move(*caption));
      }
    }
  }
  return m;
}

void markRead(Account& a, const std::string& threadId) {
  auto cli = a.igClient();
  if (!cli) return;
  std::string longId, msgId;
  int64_t date = 0;
  {
    Store& st = a.store();
    MutexLock l(st.mu);
    const Thread* t = st.findThread(threadId);
    if (!t || t->IGLong.empty()) return;
    // Walks back from the end of Msgs, passing over the account's own messages and ids that start
    // with "tmp". For incoming a, incoming b, outgoing c, it picks b.
    for (auto m = t->Msgs.rbegin(); m != t->Msgs.rend(); ++m) {
      if (!m->Out && !m->id().starts_with("tmp")) {
        longId = t->IGLong;
        msgId = m->id();
        date = m->Date;
        break;
      }
    }
  }
  if (msgId.empty()) return;
  // Its own limit, ended with the account: it runs after the request that asked for it.
  ContextPtr ctx = Context::withTimeout(a.life(), kMarkReadLimit);
  // The validation call follows only a mark that succeeded, and its result is ignored. Msg dates
  // are in seconds, so date is multiplied by 1000 for it.
  if (auto r = cli->markRead(ctx, IGMarkReadVars{longId, msgId, ""}); !r) {
    a.log().debug("Không báo đã xem Instagram", {{"err", r.error().text()}});
  } else {
    (void)cli->markReadValidation(ctx, IGMarkReadValidationVars{longId, msgId, date * 1000, {}});
  }
  ctx->cancel();
}

// Only asks the service; messenger::unsend marks the stored message once this succeeds.
Outcome unsend(Account& a, const ContextPtr& ctx, const std::string& threadId,
               const std::string& msgId) {
  auto cli = a.igClient();
  if (!cli) return Error(std::string(kNotConnected));
  std::string longId = chatField(a, threadId, &Thread::IGLong);
  if (longId.empty()) {
    a.igEnsureThread(ctx, *cli, threadId);
    longId = chatField(a, threadId, &Thread::IGLong);
  }
  if (auto r = cli->unsend(ctx, IGUnsendVars{msgId, longId}); !r) {
    return Error::wrap("Thu hồi thất bại: ", r.error());
  }
  return {};
}

// The stored chat is untouched here; messenger::deleteChat erases it after success.
Outcome deleteChat(Account& a, const ContextPtr& ctx, const std::string& threadId) {
  auto cli = a.igClient();
  if (!cli) return Error(std::string(kNotConnected));
  if (auto r = cli->deleteThread(ctx, IGDeleteThreadVars{threadId, false}); !r) {
    return Error::wrap("Xoá cuộc trò chuyện thất bại: ", r.error());
  }
  return {};
}

}  // namespace mx::ig
