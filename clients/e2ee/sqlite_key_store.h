// The protocol store (KeyStore) on e2ee.db's tables. Internal to the E2EE side.
#pragma once

#include <memory>

#include "clients/e2ee/session.h"
#include "clients/e2ee/shared_db.h"

namespace mx::e2ee {

// Its own keys are those of the device saved last (key_tables.h). Every call fails once db is
// closed.
std::shared_ptr<KeyStore> sqliteKeyStore(std::shared_ptr<SharedDb> db);

}  // namespace mx::e2ee
