// The E2EE side's SQLite database file (e2ee.db): opened owner-only, by its plain path, with
// the settings every use relies on.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/error.h"

struct sqlite3;

namespace mx::e2ee {

class KeyDb {
 public:
  // Creates the file (owner-only) if missing and opens it with foreign keys on, a write-ahead
  // journal, full syncs (a committed ratchet step must survive a power cut) and a 10-second
  // wait for a lock held elsewhere. A file that isn't a database, or is a damaged one, is a
  // kCorrupt error (as are such failures of the statements below).
  static Result<std::unique_ptr<KeyDb>> open(const std::filesystem::path& file);
  ~KeyDb();
  KeyDb(const KeyDb&) = delete;
  KeyDb& operator=(const KeyDb&) = delete;

  // Runs statements that return no rows.
  Outcome exec(const std::string& sql);
  // The first column of the first row of a query, as text; empty when there is no row.
  Result<std::string> queryText(const std::string& sql);
  sqlite3* handle() const { return db_; }

  // The connection's last error as an Error about `what`: kCorrupt when SQLite found the file
  // damaged or not a database at all.
  static Error error(sqlite3* db, const std::string& what);

 private:
  explicit KeyDb(sqlite3* db) : db_(db) {}
  Error lastError(const std::string& what) const;

  sqlite3* db_;
};

}  // namespace mx::e2ee
