/*
 * Owns one prepared SQLite statement: prepare it, bind values in a chain, step or run it, read
 * columns, then reset it for another round. Bind calls return the statement rather than a result,
 * so a failure is remembered in bindError_ and surfaces at the next step.
 */
#include "clients/e2ee/sql_statement.h"

#include <sqlite3.h>

#include "clients/e2ee/key_db.h"

namespace mx::e2ee {

Result<SqlStatement> SqlStatement::prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK) {
    // SQLite leaves st null on failure, and finalizing null does nothing.
    sqlite3_finalize(st);
    return KeyDb::error(db, "sqlite prepare");
  }
  return SqlStatement(db, st);
}

SqlStatement::SqlStatement(SqlStatement&& o) noexcept
    : db_(o.db_), st_(o.st_), bindError_(o.bindError_) {
  // Leaves the source with null, so only the new owner finalizes the statement.
  o.st_ = nullptr;
}

SqlStatement::~SqlStatement() { sqlite3_finalize(st_); }

SqlStatement& SqlStatement::bindInt(int i, int64_t v) {
  // Keeps the first failure only. Indexes start at 1: binding index 3 of a two-parameter statement
  // stores SQLITE_RANGE, and step() then fails without executing.
  if (int rc = sqlite3_bind_int64(st_, i, v); rc != SQLITE_OK && !bindError_) bindError_ = rc;
  return *this;
}

SqlStatement& SqlStatement::bindText(int i, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so v need not outlive the call.
  int rc = sqlite3_bind_text64(st_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK && !bindError_) bindError_ = rc;
  return *this;
}

SqlStatement& SqlStatement::bindBlob(int i, std::string_view v) {
  // A null pointer would bind NULL rather than an empty blob.
  static const char kEmpty = 0;
  int rc = sqlite3_bind_blob64(st_, i, v.empty() ? &kEmpty : v.data(), v.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK && !bindError_) bindError_ = rc;
  return *this;
}

SqlStatement& SqlStatement::bindNull(int i) {
  if (int rc = sqlite3_bind_null(st_, i); rc != SQLITE_OK && !bindError_) bindError_ = rc;
  return *this;
}

// Built from the saved code, because later calls may have replaced the connection's last error.
Error SqlStatement::bindFailed(int rc) const {
  return Error(std::string("sqlite bind: ") + sqlite3_errstr(rc));
}

// True means a row is ready for the column readers, false that the statement has finished.
Result<bool> SqlStatement::step() {
  if (bindError_) return bindFailed(bindError_);
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return KeyDb::error(db_, "sqlite");
}

// Discards any rows; a plain INSERT finishes on the first step.
Outcome SqlStatement::run() {
  for (;;) {
    auto row = step();
    if (!row) return row.error();
    if (!*row) return {};
  }
}

SqlStatement& SqlStatement::reset() {
  sqlite3_reset(st_);
  // sqlite3_reset alone keeps old bindings; once cleared, parameters read as NULL until bound
  // again.
  sqlite3_clear_bindings(st_);
  bindError_ = 0;
  return *this;
}

int64_t SqlStatement::columnInt(int i) const { return sqlite3_column_int64(st_, i); }

std::string SqlStatement::columnBytes(int i) const {
  const void* p = sqlite3_column_blob(st_, i);
  const int n = sqlite3_column_bytes(st_, i);
  // NULL and an empty blob both come back as an empty string; columnIsNull tells them apart.
  if (!p || n <= 0) return {};
  return std::string(static_cast<const char*>(p), static_cast<size_t>(n));
}

bool SqlStatement::columnIsNull(int i) const { return sqlite3_column_type(st_, i) == SQLITE_NULL; }

}  // namespace mx::e2ee
