/*
 * Exercises the SQLite wrapper against real files: bound values, result codes carried by
 * exceptions, lock waits and code names. Database opens a connection; Statement prepares on it and
 * takes its bindings before step, which returns true when a row is available. Failures at open,
 * prepare or step arrive as Error.
 */
#include "core/sqlite.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using sorvex::core::sqlite::Database;
using sorvex::core::sqlite::Error;
using sorvex::core::sqlite::Statement;

class SqliteFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the template must be a writable array.
    char dir[] = "/tmp/sorvex_sqlite_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/test.db";
  }
  // A test's local connections close before this runs. The file has to go first, because rmdir
  // succeeds only on an empty directory.
  void TearDown() override {
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_, path_;
};

TEST_F(SqliteFile, BoundTextAndBlobRoundTrip) {
  // Split literals: a hex escape would otherwise swallow the hex digit after it ("\x00b").
  static const char kBlob[] = "\x80\x04\x00" "pickled" "\x00" "bytes";
  // sizeof counts the final NUL, hence the - 1; passing the length keeps the embedded zero bytes,
  // 16 bytes in all.
  std::string blob(kBlob, sizeof kBlob - 1);
  {
    Database db(path_.c_str());
    db.exec("CREATE TABLE t (k TEXT PRIMARY KEY, v BLOB)");
    Statement put(db, "INSERT OR REPLACE INTO t (k, v) VALUES (?, ?)");
    put.bind_text(1, "thread'); DROP TABLE t; --");
    put.bind_blob(2, blob.data(), blob.size());
    EXPECT_FALSE(put.step());
  }
  Database db(path_.c_str());  // a new connection sees the committed row
  Statement get(db, "SELECT v, typeof(v) FROM t WHERE k = ?");
  get.bind_text(1, "thread'); DROP TABLE t; --");
  ASSERT_TRUE(get.step());
  EXPECT_EQ(get.column_blob(0), blob);
  EXPECT_FALSE(get.column_is_null(0));
  EXPECT_FALSE(get.step());
}

TEST_F(SqliteFile, AnEmptyBlobIsABlobNotNull) {
  Database db(path_.c_str());
  db.exec("CREATE TABLE t (v BLOB)");
  Statement put(db, "INSERT INTO t VALUES (?)");
  // SQLite's own blob binding stores NULL for a null pointer, so the wrapper has to treat this
  // pair as a zero-length blob.
  put.bind_blob(1, nullptr, 0);
  put.step();
  Statement get(db, "SELECT typeof(v) FROM t");
  ASSERT_TRUE(get.step());
  EXPECT_EQ(get.column_blob(0), "blob");
}

TEST_F(SqliteFile, ErrorsCarryTheResultCodesAndMessage) {
  Database db(path_.c_str());
  try {
    Statement s(db, "SELECT * FROM missing");
    FAIL() << "prepared a statement on a missing table";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), SQLITE_ERROR);
    EXPECT_STREQ(e.what(), "no such table: missing");
  }
  try {
    Database nowhere((dir_ + "/no/such/dir/x.db").c_str());
    FAIL() << "opened a file in a missing directory";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), SQLITE_CANTOPEN);
    EXPECT_STREQ(e.what(), "unable to open database file");
  }
}

TEST_F(SqliteFile, ALockedFileFailsAtOnceWithoutAWaitAndWaitsWithOne) {
  Database holder(path_.c_str());
  holder.exec("CREATE TABLE t (v INTEGER)");
  holder.exec("BEGIN EXCLUSIVE");

  Database impatient(path_.c_str());
  impatient.busy_timeout(0);
  try {
    // Preparing has to read the schema, which the exclusive lock can already block, so the Error
    // may come from here or from step.
    Statement s(impatient, "INSERT INTO t VALUES (1)");
    s.step();
    FAIL() << "wrote through an exclusive lock";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), SQLITE_BUSY);
    EXPECT_STREQ(e.what(), "database is locked");
  }

  // The main thread leaves holder alone until join, and the 300 ms hold is well inside the 10
  // second timeout below.
  std::thread release([&holder] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    holder.exec("COMMIT");
  });
  Database patient(path_.c_str());
  patient.busy_timeout(10000);
  Statement s(patient, "INSERT INTO t VALUES (2)");
  EXPECT_FALSE(s.step());  // waited for the lock instead of failing
  release.join();
}

TEST(SqliteNames, ResultCodeNames) {
  EXPECT_STREQ(sorvex::core::sqlite::result_code_name(SQLITE_BUSY), "SQLITE_BUSY");
  EXPECT_STREQ(sorvex::core::sqlite::result_code_name(SQLITE_IOERR_READ), "SQLITE_IOERR_READ");
  EXPECT_STREQ(sorvex::core::sqlite::result_code_name(SQLITE_NOTADB), "SQLITE_NOTADB");
  // An unknown code gives a null pointer, not a placeholder string.
  EXPECT_EQ(sorvex::core::sqlite::result_code_name(12345), nullptr);
}

}  // namespace
