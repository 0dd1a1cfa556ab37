// A prepared SQLite statement whose values are bound as parameters, never written into the SQL.
// Internal to the E2EE side; used under the lock of the connection it was prepared on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace mx::e2ee {

class SqlStatement {
 public:
  // Errors carry KeyDb::error's kinds.
  static Result<SqlStatement> prepare(sqlite3* db, std::string_view sql);
  SqlStatement(SqlStatement&& o) noexcept;
  SqlStatement& operator=(SqlStatement&&) = delete;
  ~SqlStatement();

  // Parameters count from 1. A failed bind is reported by the next step.
  SqlStatement& bindInt(int i, int64_t v);
  SqlStatement& bindText(int i, std::string_view v);
  SqlStatement& bindBlob(int i, std::string_view v);
  SqlStatement& bindNull(int i);

  // One step: true with a row to read, false once done.
  Result<bool> step();
  // Steps to the end (a statement that returns no rows).
  Outcome run();
  // Ready to run again with new parameters.
  SqlStatement& reset();

  // Columns of the current row, counted from 0.
  int64_t columnInt(int i) const;
  std::string columnBytes(int i) const;  // text or blob
  bool columnIsNull(int i) const;

 private:
  SqlStatement(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  Error bindFailed(int rc) const;

  sqlite3* db_;
  sqlite3_stmt* st_;
  int bindError_ = 0;
};

}  // namespace mx::e2ee
