// The SQLite connection a key store and its protocol store share, behind one lock: the store's
// calls come from any thread, the protocol store's under the library context's lock. Once
// closed, every use is an error.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "base/mutex.h"
#include "clients/e2ee/key_db.h"

namespace mx::e2ee {

class SharedDb {
 public:
  explicit SharedDb(std::unique_ptr<KeyDb> db) : db_(std::move(db)) {}

  // fn(KeyDb&) under the lock; its Result, or an error once closed.
  template <class F, class R = std::invoke_result_t<F&, KeyDb&>>
  R with(F&& fn) EXCLUDES(mu_) {
    MutexLock l(mu_);
    if (!db_) return Error("e2ee.db is closed");
    return fn(*db_);
  }

  void close() EXCLUDES(mu_) {
    std::unique_ptr<KeyDb> gone;
    MutexLock l(mu_);
    gone = std::move(db_);
  }

 private:
  Mutex mu_;
  std::unique_ptr<KeyDb> db_ GUARDED_BY(mu_);
};

}  // namespace mx::e2ee
