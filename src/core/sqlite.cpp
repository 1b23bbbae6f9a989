/*
 * Wraps SQLite calls so that failures surface as Error exceptions and handles are released by
 * destructors. A Database is opened first; a Statement is then prepared on it, bound, stepped
 * while step returns true, and read between steps. Apart from a failed open, errors pass through
 * Database::fail, which reads the details from the connection. A Statement keeps a reference to
 * its Database, so it must be destroyed first.
 */
#include "core/sqlite.hpp"

#include <sqlite3.h>

namespace sorvex::core::sqlite {

// Returns string literals, so the caller frees nothing and the pointer stays valid. SQLITE_OK,
// SQLITE_ROW and SQLITE_DONE have no case and give nullptr.
const char* result_code_name(int code) {
// The # operator takes the argument unexpanded, so NAME(SQLITE_BUSY) returns "SQLITE_BUSY" and not
// its number.
#define NAME(c) \
  case c:       \
    return #c
  switch (code) {
    NAME(SQLITE_ERROR);
    NAME(SQLITE_INTERNAL);
    NAME(SQLITE_PERM);
    NAME(SQLITE_ABORT);
    NAME(SQLITE_BUSY);
    NAME(SQLITE_LOCKED);
    NAME(SQLITE_NOMEM);
    NAME(SQLITE_READONLY);
    NAME(SQLITE_INTERRUPT);
    NAME(SQLITE_IOERR);
    NAME(SQLITE_CORRUPT);
    NAME(SQLITE_NOTFOUND);
    NAME(SQLITE_FULL);
    NAME(SQLITE_CANTOPEN);
    NAME(SQLITE_PROTOCOL);
    NAME(SQLITE_EMPTY);
    NAME(SQLITE_SCHEMA);
    NAME(SQLITE_TOOBIG);
    NAME(SQLITE_CONSTRAINT);
    NAME(SQLITE_MISMATCH);
    NAME(SQLITE_MISUSE);
    NAME(SQLITE_NOLFS);
    NAME(SQLITE_AUTH);
    NAME(SQLITE_FORMAT);
    NAME(SQLITE_RANGE);
    NAME(SQLITE_NOTADB);
    NAME(SQLITE_NOTICE);
    NAME(SQLITE_WARNING);
    // Extended codes start here. They carry the primary code in the low byte and a detail number
    // above it, so they never collide with the primary labels: SQLITE_BUSY_SNAPSHOT is 5 | (2 <<
    // 8) = 517. The SQLite header used for the build must define each name listed.
    NAME(SQLITE_ERROR_MISSING_COLLSEQ);
    NAME(SQLITE_ERROR_RETRY);
    NAME(SQLITE_ERROR_SNAPSHOT);
    NAME(SQLITE_IOERR_READ);
    NAME(SQLITE_IOERR_SHORT_READ);
    NAME(SQLITE_IOERR_WRITE);
    NAME(SQLITE_IOERR_FSYNC);
    NAME(SQLITE_IOERR_DIR_FSYNC);
    NAME(SQLITE_IOERR_TRUNCATE);
    NAME(SQLITE_IOERR_FSTAT);
    NAME(SQLITE_IOERR_UNLOCK);
    NAME(SQLITE_IOERR_RDLOCK);
    NAME(SQLITE_IOERR_DELETE);
    NAME(SQLITE_IOERR_BLOCKED);
    NAME(SQLITE_IOERR_NOMEM);
    NAME(SQLITE_IOERR_ACCESS);
    NAME(SQLITE_IOERR_CHECKRESERVEDLOCK);
    NAME(SQLITE_IOERR_LOCK);
    NAME(SQLITE_IOERR_CLOSE);
    NAME(SQLITE_IOERR_DIR_CLOSE);
    NAME(SQLITE_IOERR_SHMOPEN);
    NAME(SQLITE_IOERR_SHMSIZE);
    NAME(SQLITE_IOERR_SHMLOCK);
    NAME(SQLITE_IOERR_SHMMAP);
    NAME(SQLITE_IOERR_SEEK);
    NAME(SQLITE_IOERR_DELETE_NOENT);
    NAME(SQLITE_IOERR_MMAP);
    NAME(SQLITE_IOERR_GETTEMPPATH);
    NAME(SQLITE_IOERR_CONVPATH);
    NAME(SQLITE_IOERR_VNODE);
    NAME(SQLITE_IOERR_AUTH);
    NAME(SQLITE_IOERR_BEGIN_ATOMIC);
    NAME(SQLITE_IOERR_COMMIT_ATOMIC);
    NAME(SQLITE_IOERR_ROLLBACK_ATOMIC);
    NAME(SQLITE_IOERR_DATA);
    NAME(SQLITE_IOERR_CORRUPTFS);
    NAME(SQLITE_LOCKED_SHAREDCACHE);
    NAME(SQLITE_LOCKED_VTAB);
    NAME(SQLITE_BUSY_RECOVERY);
    NAME(SQLITE_BUSY_SNAPSHOT);
    NAME(SQLITE_BUSY_TIMEOUT);
    NAME(SQLITE_CANTOPEN_NOTEMPDIR);
    NAME(SQLITE_CANTOPEN_ISDIR);
    NAME(SQLITE_CANTOPEN_FULLPATH);
    NAME(SQLITE_CANTOPEN_CONVPATH);
    NAME(SQLITE_CANTOPEN_DIRTYWAL);
    NAME(SQLITE_CANTOPEN_SYMLINK);
    NAME(SQLITE_CORRUPT_VTAB);
    NAME(SQLITE_CORRUPT_SEQUENCE);
    NAME(SQLITE_CORRUPT_INDEX);
    NAME(SQLITE_READONLY_RECOVERY);
    NAME(SQLITE_READONLY_CANTLOCK);
    NAME(SQLITE_READONLY_ROLLBACK);
    NAME(SQLITE_READONLY_DBMOVED);
    NAME(SQLITE_READONLY_CANTINIT);
    NAME(SQLITE_READONLY_DIRECTORY);
    NAME(SQLITE_ABORT_ROLLBACK);
    NAME(SQLITE_CONSTRAINT_CHECK);
    NAME(SQLITE_CONSTRAINT_COMMITHOOK);
    NAME(SQLITE_CONSTRAINT_FOREIGNKEY);
    NAME(SQLITE_CONSTRAINT_FUNCTION);
    NAME(SQLITE_CONSTRAINT_NOTNULL);
    NAME(SQLITE_CONSTRAINT_PRIMARYKEY);
    NAME(SQLITE_CONSTRAINT_TRIGGER);
    NAME(SQLITE_CONSTRAINT_UNIQUE);
    NAME(SQLITE_CONSTRAINT_VTAB);
    NAME(SQLITE_CONSTRAINT_ROWID);
    NAME(SQLITE_CONSTRAINT_PINNED);
    NAME(SQLITE_CONSTRAINT_DATATYPE);
    NAME(SQLITE_NOTICE_RECOVER_WAL);
    NAME(SQLITE_NOTICE_RECOVER_ROLLBACK);
    NAME(SQLITE_WARNING_AUTOINDEX);
    NAME(SQLITE_AUTH_USER);
    NAME(SQLITE_OK_LOAD_PERMANENTLY);
    NAME(SQLITE_OK_SYMLINK);
  }
#undef NAME
  return nullptr;
}

Database::Database(const char* path) {
  int rc = sqlite3_open_v2(path, &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // A failed open usually still yields a handle, which holds the error details and has to be
  // closed.
  if (rc != SQLITE_OK) {
    if (db_ == nullptr) throw Error(rc, rc, sqlite3_errstr(rc));  // out of memory before a handle existed
    // The Error is built before the close because the message belongs to the connection; the
    // exception keeps its own copy.
    Error error(sqlite3_errcode(db_) & 0xff, sqlite3_extended_errcode(db_), sqlite3_errmsg(db_));
    // The destructor does not run for an object whose constructor throws, so the handle is
    // released here.
    sqlite3_close(db_);
    throw error;
  }
}

Database::~Database() { sqlite3_close(db_); }  // every statement is finalized before its connection closes

// Must run before another call on the same connection, which could overwrite the recorded error.
void Database::fail(int rc) const {
  int code = sqlite3_errcode(db_);
  if (code == SQLITE_OK) code = rc;  // a call that failed without recording an error on the connection
  // The mask reduces an extended code to its primary one: 517 & 0xff = 5, SQLITE_BUSY.
  throw Error(code & 0xff, sqlite3_extended_errcode(db_), sqlite3_errmsg(db_));
}

void Database::busy_timeout(int milliseconds) {
  int rc = sqlite3_busy_timeout(db_, milliseconds);
  if (rc != SQLITE_OK) fail(rc);
}

void Database::exec(const char* sql) {
  // No error-string pointer is passed, since fail reads the message from the connection; this
  // leaves no string to free.
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) fail(rc);
}

Statement::Statement(Database& db, std::string_view sql) : db_(db) {
  // The explicit length means `sql` needs no terminating zero. With a null tail pointer, only the
  // first statement in the text is compiled and the rest goes unreported.
  int rc = sqlite3_prepare_v2(db.handle(), sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  // SQLite leaves stmt_ null when preparing fails, so throwing from the constructor leaks nothing.
  if (rc != SQLITE_OK) db_.fail(rc);
}

// Finalizing a null statement does nothing. The result is ignored because it only repeats the
// error of the last step.
Statement::~Statement() { sqlite3_finalize(stmt_); }

void Statement::bind_text(int index, std::string_view text) {
  // The length is explicit, so the text needs no terminator. A view with a null data pointer binds
  // NULL, not an empty string.
  int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc != SQLITE_OK) db_.fail(rc);
}

void Statement::bind_blob(int index, const void* data, std::size_t size) {
  // A zero-length blob still binds a BLOB (not NULL) when the pointer is not null.
  static const char empty = 0;
  // The placeholder is static because SQLITE_STATIC makes SQLite keep the pointer after this
  // function returns.
  int rc = sqlite3_bind_blob64(stmt_, index, size ? data : &empty, size, SQLITE_STATIC);
  if (rc != SQLITE_OK) db_.fail(rc);
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Anything but a row or completion throws, including a lock wait that ran out. fail is
  // [[noreturn]], so no return value is needed after it.
  db_.fail(rc);
}

std::string_view Statement::column_blob(int column) {
  // The pointer is fetched before the size because fetching it may convert the value and change
  // its length.
  const void* data = sqlite3_column_blob(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  if (data == nullptr) return {};
  return {static_cast<const char*>(data), static_cast<std::size_t>(size)};
}

// Tells NULL from a zero-length blob; column_blob gives an empty view for both.
bool Statement::column_is_null(int column) { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

}  // namespace sorvex::core::sqlite
