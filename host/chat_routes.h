// Routes that read an account's chats: the dialog list, contacts, message search, message pages
// and opening a chat. Each is one line of the route table (host/api.cpp).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "host/api.h"

namespace mx {

// Every chat with a date or a message, newest first.
ApiAnswer dialogsRoute(Bridge& b, const ApiRequest& req, const std::shared_ptr<Account>& acc);
// Query "q": contacts whose name holds it, accents and case aside.
ApiAnswer contactsRoute(Bridge& b, const ApiRequest& req, const std::shared_ptr<Account>& acc);
// Query "q": the newest messages whose text holds it, accents and case aside.
ApiAnswer searchRoute(Bridge& b, const ApiRequest& req, const std::shared_ptr<Account>& acc);
// Query "key", "limit", "before": one page of a chat's messages, oldest first.
ApiAnswer messagesRoute(Bridge& b, const ApiRequest& req, const std::shared_ptr<Account>& acc);
// Body "key": the chat's dialog record, the chat created first when the store doesn't hold it.
ApiAnswer openRoute(Bridge& b, const ApiRequest& req, const std::shared_ptr<Account>& acc);

// Messages per page when the request gives no usable "limit", and the most it may ask for.
inline constexpr size_t kDefaultPageSize = 40;
inline constexpr size_t kMaxPageSize = 100;
// "limit" as a page size: a decimal integer from 1 to kMaxPageSize, else kDefaultPageSize.
size_t pageLimit(std::string_view text);

// Asks the service for older messages of a chat; true when it added some.
using FetchOlder =
    std::function<bool(const ContextPtr& ctx, Account& acc, const std::string& threadId)>;
// messagesRoute with the older-history fetch given, so that paging can be driven without a
// service.
ApiAnswer messagesWith(Bridge& b, const ApiRequest& req, const std::shared_ptr<Account>& acc,
                       const FetchOlder& fetchOlder);

}  // namespace mx
