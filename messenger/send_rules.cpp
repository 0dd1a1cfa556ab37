/*
 * Makes the small decisions of a plain send, without I/O or locks. sendTask and markReadAfterSend
 * build the tasks of one batch; once the service has answered, sentMessageId picks the message's
 * id. The same otid must go into sendTask and sentMessageId, since the answer's row is matched by
 * it.
 */
#include "messenger/send_rules.h"

#include "base/fold.h"
#include "messenger/media_in.h"

namespace mx {

bool textHasLinks(std::string_view text) {
  return text.find("http://") != std::string_view::npos ||
         text.find("https://") != std::string_view::npos;
}

SendMessageTask sendTask(const Thread& t, int64_t threadId, int64_t otid) {
  SendMessageTask s;
  s.threadId = threadId;
  s.offlineThreadingId = otid;
  s.source = t.Pending ? kSendSourcePending : kSendSourceInbox;
  s.initiatingSource = 1;
  // Starts as a text send; a caller sending a file overwrites this and adds the attachment ids.
  s.sendType = kSendTypeText;
  s.syncGroup = kSyncGroupMain;
  return s;
}

ThreadMarkReadTask markReadAfterSend(int64_t threadId, int64_t nowMs) {
  ThreadMarkReadTask m;
  m.threadId = threadId;
  m.lastReadWatermarkMs = nowMs;
  m.syncGroup = kSyncGroupMain;
  return m;
}

std::string sentMessageId(const std::optional<SyncTable>& answer, int64_t otid) {
  std::string id = std::to_string(otid);
  if (!answer) return id;
  const std::string provisional = id;
  for (const auto& r : answer->replaceOptimistic) {
    // Compared with provisional, not id, because an earlier matching row may already have changed
    // id. Rows without a message id are passed over, so otid stays as the fallback.
    if (r.offlineThreadingId == provisional && !r.messageId.empty()) id = r.messageId;
  }
  return id;
}

int64_t attachmentId(const UploadedMedia& up) {
  for (int64_t id : {up.videoId, up.audioId, up.imageId, up.gifId, up.fileId}) {
    if (id != 0) return id;
  }
  return 0;
}

Msg sentMediaMsg(const MediaIn& media, std::string_view name) {
  Msg m;
  if (media.IsFile) {
    std::string text = "📎 ";
    text += name;
    text += '\n';
    text += media.Caption;
    // Trimming drops the newline left at the end when the caption is empty.
    m.setText(trimSpace(text));
  } else {
    m.setText(media.Caption);
    m.setKind(media.IsVideo ? kKindVideo : kKindPhoto);
  }
  return m;
}

}  // namespace mx
