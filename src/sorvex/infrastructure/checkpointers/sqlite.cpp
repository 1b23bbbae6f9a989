// sorvex.infrastructure.checkpointers.sqlite: the last state of each thread, one row per thread in a
// SQLite file.
//
// Every operation opens its own connection, runs one statement and closes it, on the calling (event
// loop) thread, without suspending. The GIL is released while SQLite works, so a thread of this process
// that holds the file's lock can finish while we wait for it. Failures are raised as the interpreter's
// sqlite3 exceptions, chosen by result code as its sqlite3 module chooses them.
#include <sqlite3.h>

#include <string>
#include <string_view>

#include "core/sqlite.hpp"
#include "runtime/fields.hpp"
#include "sorvex/infrastructure/adapter.hpp"
#include "sorvex/infrastructure/checkpointers/serialise.hpp"

namespace kit = sorvex::kit;
namespace rt = sorvex::rt;
namespace db = sorvex::core::sqlite;

namespace sorvex::checkpointers {

namespace {
namespace SORVEX_UNIT {

constexpr int kBusyTimeoutMs = 5000;  // what the interpreter's sqlite3.connect waits by default

constexpr std::string_view kCreate = "CREATE TABLE IF NOT EXISTS checkpoints (thread_id TEXT PRIMARY KEY, state BLOB)";
constexpr std::string_view kPut = "INSERT OR REPLACE INTO checkpoints (thread_id, state) VALUES (?, ?)";
constexpr std::string_view kGet = "SELECT state FROM checkpoints WHERE thread_id = ?";
constexpr std::string_view kDelete = "DELETE FROM checkpoints WHERE thread_id = ?";

const char* error_class_name(int code) {
  switch (code) {
    case SQLITE_INTERNAL:
    case SQLITE_NOTFOUND:
      return "InternalError";
    case SQLITE_ERROR:
    case SQLITE_PERM:
    case SQLITE_ABORT:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_READONLY:
    case SQLITE_INTERRUPT:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_EMPTY:
    case SQLITE_SCHEMA:
      return "OperationalError";
    case SQLITE_TOOBIG:
      return "DataError";
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
      return "IntegrityError";
    case SQLITE_MISUSE:
    case SQLITE_RANGE:
      return "InterfaceError";
    default:  // SQLITE_CORRUPT, SQLITE_NOTADB, ...
      return "DatabaseError";
  }
}

// Raises `e` as the interpreter's sqlite3 module would: the class by primary result code, SQLite's
// message, and from 3.11 the extended code and its name as sqlite_errorcode and sqlite_errorname.
[[noreturn]] void raise_sqlite_error(const db::Error& e) {
  if (e.code() == SQLITE_NOMEM) {
    PyErr_NoMemory();
    throw py::error_already_set();
  }
  py::object exc = py::module_::import("sqlite3").attr(error_class_name(e.code()))(py::str(e.what()));
#if PY_VERSION_HEX >= 0x030B0000
  const char* name = db::result_code_name(e.extended_code());
  exc.attr("sqlite_errorcode") = py::int_(e.extended_code());
  exc.attr("sqlite_errorname") = py::str(name ? name : "unknown");
#endif
  rt::throw_exception(exc);
}

// The database file of a store, in the file system's encoding, as sqlite3.connect encodes it: str, bytes
// or os.PathLike, with a NUL byte refused ("embedded null byte") instead of cutting the name short.
std::string file_of(py::handle self) {
  py::object path = SORVEX_ATTR(self, "_db_path");
  PyObject* encoded = nullptr;
  if (!PyUnicode_FSConverter(path.ptr(), &encoded)) throw py::error_already_set();
  py::bytes owned = py::reinterpret_steal<py::bytes>(encoded);
  return owned;
}

std::string_view text_of(py::handle thread_id) {
  if (!PyUnicode_Check(thread_id.ptr())) {
    throw py::type_error(std::string("thread_id must be str, not ") + Py_TYPE(thread_id.ptr())->tp_name);
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(thread_id.ptr(), &size);
  if (data == nullptr) throw py::error_already_set();
  return {data, static_cast<size_t>(size)};
}

// A new connection with the busy wait every connection of the store uses.
struct Connection : db::Database {
  explicit Connection(const std::string& file) : db::Database(file.c_str()) { busy_timeout(kBusyTimeoutMs); }
};

// Runs one statement that binds the thread id and, when given, a blob. With `want_row`, returns the first
// column of the first row (bytes, or None for a NULL) or a null handle when there is no row.
py::object run(py::handle self, std::string_view sql, py::handle thread_id, const py::bytes* blob, bool want_row) {
  std::string file = file_of(self);
  std::string_view id = text_of(thread_id);
  std::string_view data = blob ? std::string_view(*blob) : std::string_view();
  std::string row;
  bool found = false, null_column = false;
  try {
    py::gil_scoped_release nogil;  // only C++ objects and the bound buffers (kept alive above) from here
    Connection connection(file);
    db::Statement statement(connection, sql);
    statement.bind_text(1, id);
    if (blob) statement.bind_blob(2, data.data(), data.size());
    // Autocommit: the statement is its own transaction, committed when it finishes and rolled back
    // when it fails.
    found = statement.step();
    if (found && want_row) {
      null_column = statement.column_is_null(0);
      row = statement.column_blob(0);
    }
  } catch (const db::Error& e) {
    raise_sqlite_error(e);
  }
  if (!want_row) return py::none();
  if (!found) return py::object();
  if (null_column) return py::none();  // pickle.loads(None) then fails as it would on the interpreter's row
  return py::bytes(row);
}

rt::Task<py::object> put(py::object self, py::object thread_id, py::object state) {
  py::bytes data = dump_state(state);  // a state that cannot be serialised never reaches the file
  run(self, kPut, thread_id, &data, false);
  co_return py::none();
}

rt::Task<py::object> get(py::object self, py::object thread_id) {
  py::object row = run(self, kGet, thread_id, nullptr, true);
  if (!row) co_return py::none();
  co_return load_state(row);
}

rt::Task<py::object> drop(py::object self, py::object thread_id) {
  run(self, kDelete, thread_id, nullptr, false);
  co_return py::none();
}

void init(py::object self, py::object db_path) {
  py::handle os_path = SORVEX_CACHED_ATTR("os", "path");
  // bytes and os.PathLike paths name the file they name (os.fsdecode), never their repr; a NUL byte is
  // refused as sqlite3.connect refuses it, before anything touches the file system.
  py::object decoded = SORVEX_CACHED_ATTR("os", "fsdecode")(db_path);
  if (!PyUnicode_Check(decoded.ptr())) throw py::type_error("db_path must be str, bytes or os.PathLike");
  Py_ssize_t nul = PyUnicode_FindChar(decoded.ptr(), 0, 0, PyUnicode_GET_LENGTH(decoded.ptr()), 1);
  if (nul == -2) throw py::error_already_set();
  if (nul >= 0) throw py::value_error("embedded null byte");
  // SQLite's own names for a database that is not a file ("" and ":memory:") name a private database that
  // lives as long as its one connection, and every operation here opens a connection of its own: such a
  // store could keep nothing, so it is refused before anything is made. Compared as Python text: an
  // undecodable bytes path decodes to lone surrogates, which UTF-8 refuses.
  if (PyUnicode_GET_LENGTH(decoded.ptr()) == 0 || PyUnicode_CompareWithASCIIString(decoded.ptr(), ":memory:") == 0) {
    throw py::value_error(
        "SqliteCheckpointer opens a new connection for every operation, so SQLite's private in-memory or "
        "temporary database (':memory:' or '') would keep nothing: pass a file path");
  }
  // Resolved once: a later chdir must not send the store's operations to another file.
  py::object path = os_path.attr("abspath")(decoded);
  self.attr("_db_path") = path;
  SORVEX_CACHED_ATTR("os", "makedirs")(os_path.attr("dirname")(path), py::arg("exist_ok") = true);
  std::string file = file_of(self);
  try {
    py::gil_scoped_release nogil;
    Connection connection(file);
    connection.exec(kCreate.data());
  } catch (const db::Error& e) {
    raise_sqlite_error(e);
  }
}

}  // namespace SORVEX_UNIT
}  // namespace

}  // namespace sorvex::checkpointers

SORVEX_MODULE(infrastructure_checkpointers_sqlite, m) {
  namespace checkpointer = sorvex::contracts::checkpointer;
  using namespace sorvex::checkpointers::SORVEX_UNIT;
  kit::Adapter(m, kit::adapters::SqliteCheckpointer,
               "Keeps the last state of each thread in a SQLite file, pickled, one row per thread.\n"
               "SRP: put/get/delete a state per thread id; a connection per operation, nothing cached.\n"
               "Pattern: Strategy (a BaseCheckpointer).")
      .init(init, py::arg("db_path") = py::str("./sorvex_checkpoints.db"))
      .task<checkpointer::aput>(put)
      .task<checkpointer::aget>(get)
      .task<checkpointer::adelete>(drop)
      .define();
}
