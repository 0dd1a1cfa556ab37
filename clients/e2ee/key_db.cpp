#include "clients/e2ee/key_db.h"

#include <sqlite3.h>

#include "base/fs.h"

namespace mx::e2ee {

Result<std::unique_ptr<KeyDb>> KeyDb::open(const std::filesystem::path& file) {
  if (auto made = createOwnerOnlyFile(file); !made) return made.error();
  sqlite3* db = nullptr;
  // The plain path, never a "file:" URI: characters such as '?', '#' and '%' in it are then
  // just characters. SQLite takes UTF-8 on every system.
  const std::string path = pathToUtf8(file);
  int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
  std::unique_ptr<KeyDb> k(new KeyDb(db));  // closes db on every way out, also a failed open
  if (rc != SQLITE_OK) return k->lastError("open " + path);
  sqlite3_busy_timeout(db, 10000);
  if (auto set = k->exec("PRAGMA foreign_keys = ON; PRAGMA synchronous = FULL;"); !set) {
    return set.error();
  }
  // journal_mode answers with the mode it ended in: anything but "wal" means it didn't take.
  auto mode = k->queryText("PRAGMA journal_mode = WAL");
  if (!mode) return mode.error();
  if (*mode != "wal") return Error("e2ee.db: write-ahead journal refused (" + *mode + ")");
  return k;
}

KeyDb::~KeyDb() { sqlite3_close_v2(db_); }

Error KeyDb::error(sqlite3* db, const std::string& what) {
  if (!db) return Error(what + ": out of memory");
  const int code = sqlite3_extended_errcode(db) & 0xff;
  const bool damaged = code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
  return Error(what + ": " + sqlite3_errmsg(db), damaged ? ErrKind::kCorrupt : ErrKind::kNone);
}

Error KeyDb::lastError(const std::string& what) const { return error(db_, what); }

Outcome KeyDb::exec(const std::string& sql) {
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    return lastError("sqlite");
  }
  return Outcome();
}

Result<std::string> KeyDb::queryText(const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    return lastError("sqlite");
  }
  std::string out;
  int rc = sqlite3_step(st);
  if (rc == SQLITE_ROW) {
    if (const unsigned char* t = sqlite3_column_text(st, 0)) {
      out = reinterpret_cast<const char*>(t);
    }
  }
  sqlite3_finalize(st);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return lastError("sqlite");
  return out;
}

}  // namespace mx::e2ee
