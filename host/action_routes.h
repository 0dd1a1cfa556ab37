// Routes that act on an account's chats: sending, read marks, unsend, chat deletion and media.
// Each is one line of the route table (host/api.cpp), which also sets its time limit.
#pragma once

#include <memory>

#include "host/api.h"

namespace mx {

// Body "key", "text": sends the trimmed text (its first 2000 characters).
ApiAnswer sendRoute(Bridge& b, const ApiRequest& req, const std::shared_ptr<Account>& acc);
// Body "key", "file_b64" and the file's description: sends a photo, a video or a document.
ApiAnswer sendPhotoRoute(Bridge& b, const ApiRequest& req, const std::shared_ptr<Account>& acc);
// Body "key": marks the chat read on a task of its own and answers at once.
ApiAnswer readRoute(Bridge& b, const ApiRequest& req, const std::shared_ptr<Account>& acc);
// Body "key", "id": withdraws one of the account's own messages.
ApiAnswer unsendRoute(Bridge& b, const ApiRequest& req, const std::shared_ptr<Account>& acc);
// Body "key": deletes the chat at the service and from the store.
ApiAnswer deleteChatRoute(Bridge& b, const ApiRequest& req, const std::shared_ptr<Account>& acc);
// Query "key", "id": the message's media as {"mime", "b64"}.
ApiAnswer mediaRoute(Bridge& b, const ApiRequest& req, const std::shared_ptr<Account>& acc);

}  // namespace mx
