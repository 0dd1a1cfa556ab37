// Routes that manage accounts: listing, key check, status, login, pause, resume and logout.
// Each is one line of the route table (host/api.cpp).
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
// Body "cookies": a cookie login; without cookies, a start from the saved session.
ApiAnswer loginRoute(Bridge& b, const ApiRequest& req, const std::shared_ptr<Account>& acc);
ApiAnswer resumeRoute(Bridge& b, const ApiRequest& req, const std::shared_ptr<Account>& acc);
// Body "clear" or "purge" exactly true: delete the account and its files.
ApiAnswer logoutRoute(Bridge& b, const ApiRequest& req, const std::shared_ptr<Account>& acc);

}  // namespace mx
