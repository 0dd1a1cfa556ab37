// Routes that manage accounts: listing, key check, status, pause (login, resume and logout
// plug in beside them). Each is one line of the route table (host/api.cpp).
#pragma once

#include <memory>

#include "host/api.h"

namespace mx {

// Every account's short status; acc is unused.
ApiAnswer allRoute(Bridge& b, const ApiRequest& req, const std::shared_ptr<Account>& acc);
// The status records of the accounts of query "uid" (the account and its "_s" sub-accounts).
ApiAnswer mineRoute(Bridge& b, const ApiRequest& req, const std::shared_ptr<Account>& acc);
ApiAnswer keyRoute(Bridge& b, const ApiRequest& req, const std::shared_ptr<Account>& acc);
ApiAnswer statusRoute(Bridge& b, const ApiRequest& req, const std::shared_ptr<Account>& acc);
ApiAnswer pauseRoute(Bridge& b, const ApiRequest& req, const std::shared_ptr<Account>& acc);

}  // namespace mx
