// The pure pieces of a send: the tasks it runs, the id the service gives the message, the
// attachment id an upload yields and the record of a sent file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "clients/messenger.h"
#include "store/store.h"

namespace mx {

struct MediaIn;

// True when the text holds "http://" or "https://" anywhere.
bool textHasLinks(std::string_view text);
// The send-message task for the chat t (its numeric id threadId) without text or attachment:
// a chat still pending acceptance is sent from the pending folder.
SendMessageTask sendTask(const Thread& t, int64_t threadId, int64_t otid);
// The mark-read task that goes in the same batch as a send.
ThreadMarkReadTask markReadAfterSend(int64_t threadId, int64_t nowMs);
// The service's id for the message sent under otid: the last replace-optimistic row naming it,
// else otid in decimal.
std::string sentMessageId(const std::optional<SyncTable>& answer, int64_t otid);
// The first non-zero of the video, audio, image, GIF and file ids; 0 when none.
int64_t attachmentId(const UploadedMedia& up);
// The record of a sent file, uploaded under name (no id, date or direction yet): a video or
// photo keeps its caption as text; a document shows "📎 " + name and the caption below.
Msg sentMediaMsg(const MediaIn& media, std::string_view name);

}  // namespace mx
