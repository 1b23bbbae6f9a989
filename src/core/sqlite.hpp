// A thin RAII layer over the SQLite C library: a connection, a prepared statement, and the error that
// carries SQLite's result codes. No Python here; the checkpoint store turns Error into the interpreter's
// sqlite3 exceptions.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace sorvex::core::sqlite {

// A failed SQLite call: the primary result code (SQLITE_BUSY, ...), the extended one
// (SQLITE_BUSY_SNAPSHOT, ...) and SQLite's message for it.
class Error : public std::runtime_error {
 public:
  Error(int code, int extended_code, const std::string& message)
      : std::runtime_error(message), code_(code), extended_code_(extended_code) {}
  int code() const { return code_; }
  int extended_code() const { return extended_code_; }

 private:
  int code_;
  int extended_code_;
};

// The symbolic name of a result code ("SQLITE_BUSY", "SQLITE_IOERR_READ"), or nullptr for a code SQLite
// does not define.
const char* result_code_name(int code);

// One open connection; closed by the destructor.
class Database {
 public:
  // Opens (and creates when missing) the database file `path` (UTF-8 or the file system's bytes) for
  // reading and writing. Throws Error when it cannot be opened.
  explicit Database(const char* path);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // How long a statement waits for a lock another connection holds before it fails with SQLITE_BUSY.
  void busy_timeout(int milliseconds);

  // Runs statements that bind nothing and return no rows.
  void exec(const char* sql);

  sqlite3* handle() const { return db_; }

  // The Error for result code `rc` of the last call on this connection.
  [[noreturn]] void fail(int rc) const;

 private:
  sqlite3* db_ = nullptr;
};

// One prepared statement; finalized by the destructor. Parameters are numbered from 1, columns from 0.
class Statement {
 public:
  Statement(Database& db, std::string_view sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Bound values are not copied: they must stay valid until the statement has run.
  void bind_text(int index, std::string_view text);
  void bind_blob(int index, const void* data, std::size_t size);

  // Runs the statement one step: true when a row is ready, false when it has finished.
  bool step();

  // The bytes of column `column` of the current row (valid until the next step or the destructor).
  std::string_view column_blob(int column);
  bool column_is_null(int column);

 private:
  Database& db_;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace sorvex::core::sqlite
