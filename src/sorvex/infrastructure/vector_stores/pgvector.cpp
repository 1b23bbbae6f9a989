// sorvex.infrastructure.vector_stores.pgvector: PgVectorStore, chunks as rows of one PostgreSQL table with the
// pgvector extension, through asyncpg connection pools kept by _PgPoolManager.
//
// A pool belongs to the event loop that created it (its connections are that loop's transports), so the
// manager keeps one pool per (running loop, connection string, table): a second asyncio.run, or a loop on
// another thread, gets a pool of its own instead of one that fails with "attached to a different loop". The
// loop keeps its pools (kit::loop_client_async) and terminates them when it closes; a loop never closed goes
// with its pools and their connections. The tasks that start at once in a fresh loop wait for the one pool
// being made there, rather than each opening a pool (and a connection) of its own.
//
// Every statement is bounded by the store's command_timeout (seconds; default 30, None for no bound): a server
// that stops answering turns into an Err once the bound has passed instead of a call that waits for ever. The
// same bound applies to opening a new pool's connection and to its preparing statements. Only that bound
// passing is reported as such; another timeout (a connection attempt the system gave up on) keeps its own text
// and is chained as the Err's cause.
//
// Statements carry every value as a positional parameter. The table name is written into them, so it must be
// a plain SQL name (letters, digits, underscores; optionally schema-qualified): anything else is refused
// before a statement is built.
#include <cctype>
#include <charconv>
#include <cmath>

#include "runtime/modules.hpp"
#include "sorvex/infrastructure/vector_stores/common.hpp"

namespace rt = sorvex::rt;
namespace st = sorvex::stores;
namespace kit = sorvex::kit;

namespace {
namespace SORVEX_UNIT {

constexpr const char* kModule = "sorvex.infrastructure.vector_stores.pgvector";
constexpr const char* kDefaultDsn = "postgresql://localhost:5432/sorvex";
constexpr double kDefaultCommandTimeout = 30.0;

constexpr const char* kManagerDoc =
    "Process-wide maker of asyncpg pools, one per (event loop, dsn, table), each kept by its loop and\n"
    "terminated when the loop closes. Prepares the database once per new pool (the vector extension, then the\n"
    "chunk table). Pattern: Singleton (SingletonMeta).";

constexpr const char* kStoreDoc =
    "PostgreSQL + pgvector on-prem vector store adapter.\n"
    "Supports full MetadataFilter via JSONB operators (must / should / must_not).\n"
    "The connection string defaults to the SORVEX_PG_DSN environment variable, else\n"
    "postgresql://localhost:5432/sorvex (user and password belong in that setting).\n"
    "command_timeout bounds each statement, in seconds (default 30; None: no bound); a statement that\n"
    "passes it returns Err.\n"
    "Pattern: Adapter.";

// ---- table names --------------------------------------------------------------------------------------

bool plain_name(std::string_view part) {
  if (part.empty() || part.size() > 63) return false;
  if (!(std::isalpha(static_cast<unsigned char>(part[0])) || part[0] == '_')) return false;
  for (char c : part) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return true;
}

// The table name as text, refused unless it is a plain name or schema.name: it is written into statements.
std::string checked_table(py::handle table) {
  if (!PyUnicode_Check(table.ptr())) throw py::type_error("PgVectorStore.TABLE must be a str");
  std::string name = table.cast<std::string>();
  size_t dot = name.find('.');
  bool ok = dot == std::string::npos
                ? plain_name(name)
                : plain_name(std::string_view(name).substr(0, dot)) && plain_name(std::string_view(name).substr(dot + 1));
  if (!ok) throw py::value_error("Invalid table name " + py::repr(table).cast<std::string>() +
                                 ": use letters, digits and underscores (optionally schema.table)");
  return name;
}

std::string table_statement(const std::string& table) {
  const std::string i16(16, ' '), i20(20, ' ');
  return "\n" + i16 + "CREATE TABLE IF NOT EXISTS " + table + " (\n" +  //
         i20 + "id          TEXT PRIMARY KEY,\n" +                       //
         i20 + "content     TEXT NOT NULL,\n" +                          //
         i20 + "document_id TEXT NOT NULL,\n" +                          //
         i20 + "embedding   vector,\n" +                                 //
         i20 + "metadata    JSONB DEFAULT '{}'::jsonb\n" +               //
         i16 + ");\n" + std::string(12, ' ');
}

// ---- the pool manager ------------------------------------------------------------------------------

void terminate_quietly(const py::object& pool) {
  try {
    pool.attr("terminate")();
  } catch (py::error_already_set& e) {
    if (!rt::is_ordinary(e.value())) throw;
  }
}

// Whether `failure` is this store's bound running out: the bound is set, and the failure is the
// asyncio.TimeoutError asyncpg raises when a timeout it was given passes, which carries no OS error number (a
// connection attempt the system gave up on, ETIMEDOUT, is also a TimeoutError from 3.11 on, with its number).
bool own_bound_passed(const py::object& failure, const py::object& timeout) {
  if (timeout.is_none() || !rt::instance_of(failure, SORVEX_CACHED_ATTR("asyncio", "TimeoutError").ptr())) {
    return false;
  }
  return py::getattr(failure, "errno", py::none()).is_none();
}

// The store's bound passing as a VectorStoreError that names the bound. Any other timeout (the system's
// ETIMEDOUT, the client's own connection bound when the store has none) as a VectorStoreError with the
// failure's text (its class name when it has none), the failure chained as its cause. Any other failure
// unchanged.
[[noreturn]] void raise_failure(const py::object& failure, const py::object& timeout) {
  if (own_bound_passed(failure, timeout)) {
    std::string seconds = py::repr(timeout).cast<std::string>();
    rt::throw_exception(st::vector_store_error()(
        py::str("The PostgreSQL server did not answer within " + seconds +
                " s (command_timeout); the statement may still take effect")));
  }
  bool timed_out = rt::instance_of(failure, PyExc_TimeoutError) ||
                   rt::instance_of(failure, SORVEX_CACHED_ATTR("asyncio", "TimeoutError").ptr());
  if (!timed_out) rt::throw_exception(failure);
  py::str text = st::text_form(failure);
  if (py::len(text) == 0) text = py::str(Py_TYPE(failure.ptr())->tp_name);
  py::object wrapped = st::vector_store_error()(text);
  PyException_SetCause(wrapped.ptr(), Py_NewRef(failure.ptr()));  // both steal a reference
  PyException_SetContext(wrapped.ptr(), Py_NewRef(failure.ptr()));
  rt::throw_exception(wrapped);
}

py::object acquire_call(const py::object& pool, const py::object& timeout) {
  return rt::call_method(pool, SORVEX_STR("acquire"), {timeout}, SORVEX_KWNAMES("timeout"));
}

// con.<method>(*args, timeout=timeout)
py::object statement_call(const py::object& con, const char* method, const py::tuple& args,
                          const py::object& timeout) {
  return con.attr(method)(*args, py::arg("timeout") = timeout);
}

rt::Task<py::object> on_connection(py::object pool, const char* method, py::tuple args, py::object timeout) {
  rt::Held<> con = co_await rt::await_py(acquire_call(pool, timeout));
  rt::Held<> result, failure;
  try {
    result = co_await rt::await_py(statement_call(con, method, args, timeout));
  } catch (...) {
    failure = rt::exception_from_current();
  }
  py::object releasing = pool.attr("release")(con);
  co_await rt::await_py(std::move(releasing));
  if (failure) rt::throw_exception(failure);
  co_return result;
}

// `await con.<method>(*args)` on a connection of `pool` taken for this one statement, as pool.<method> runs it,
// with every step bounded by `timeout` seconds (None: no bound): taking the connection, the statement, and
// giving the connection back. The last matters: after a statement that passed its bound, asyncpg waits at the
// release for the server to confirm the cancellation, which a server that stopped answering never does; with
// the bound taken at the acquire it waits that long at most and then closes the connection.
rt::Task<py::object> run_statement(py::object pool, const char* method, py::tuple args, py::object timeout) {
  rt::Held<> result, failure;
  try {
    result = co_await on_connection(pool, method, args, timeout);
  } catch (...) {
    failure = rt::exception_from_current();
  }
  if (failure) raise_failure(failure, timeout);
  co_return result;
}

rt::Task<py::object> execute(py::object pool, std::string statement, py::object timeout) {
  return run_statement(std::move(pool), "execute", py::make_tuple(py::str(statement)), std::move(timeout));
}

// create_pool(dsn, min_size=1[, timeout=...]): one connection to start with (a pool per loop must not hold ten
// idle connections per loop it has served); the connection phase bounded by `timeout` when one is set.
py::object create_pool_call(const py::module_& asyncpg, const py::object& dsn, const py::object& timeout) {
  if (timeout.is_none()) return asyncpg.attr("create_pool")(dsn, py::arg("min_size") = 1);
  return asyncpg.attr("create_pool")(dsn, py::arg("min_size") = 1, py::arg("timeout") = timeout);
}

// The failure of a CREATE ... IF NOT EXISTS that another session's concurrent creation beat: a unique
// violation (23505) on the catalogue, a duplicate table (42P07), or the table's row type already made by the
// other session (42710, duplicate_object).
bool lost_creation_race(const py::object& failure) {
  if (!rt::is_ordinary(failure) || !py::hasattr(failure, "sqlstate")) return false;
  py::object state = failure.attr("sqlstate");
  return PyUnicode_Check(state.ptr()) && (rt::equal(state, py::str("23505")) || rt::equal(state, py::str("42P07")) ||
                                         rt::equal(state, py::str("42710")));
}

rt::Task<py::object> new_pool(py::module_ asyncpg, py::object dsn, py::object timeout) {
  rt::Held<> result, failure;
  try {
    result = co_await rt::await_py(create_pool_call(asyncpg, dsn, timeout));
  } catch (...) {
    failure = rt::exception_from_current();
  }
  if (failure) raise_failure(failure, timeout);
  co_return result;
}

// A new pool for (dsn, table), with the database prepared for it: the vector extension, then the chunk table.
// A pool that fails to get ready, or whose making is cancelled, is terminated.
rt::Task<py::object> prepared_pool(py::module_ asyncpg, py::object dsn, std::string table_name, py::object timeout) {
  rt::Held<> pool = co_await new_pool(asyncpg, dsn, timeout);
  rt::Held<> failure;
  try {
    co_await execute(pool, "CREATE EXTENSION IF NOT EXISTS vector;", timeout);
  } catch (...) {
    failure = rt::exception_from_current();
  }
  if (failure && !rt::is_ordinary(failure)) {  // a cancellation: the new pool is not kept
    terminate_quietly(pool);
    rt::throw_exception(failure);
  }
  // A refused extension statement is no failure: the table statement decides. Two sessions creating the
  // same table at once can both pass "IF NOT EXISTS" and one then fails on the catalogue's unique index; the
  // statement is run once more, when it finds the other session's table.
  for (int attempt = 0; attempt < 2; ++attempt) {
    failure = py::object();
    try {
      co_await execute(pool, table_statement(table_name), timeout);
    } catch (...) {
      failure = rt::exception_from_current();
    }
    if (!failure || !lost_creation_race(failure)) break;
  }
  if (failure) {
    terminate_quietly(pool);
    rt::throw_exception(failure);
  }
  co_return pool;
}

// The pool of the running loop for (dsn, table), kept by the loop under (manager, dsn, table) and terminated
// when it closes; made and prepared on first use in the loop, once for all the tasks that start there at once.
rt::Task<py::object> manager_get(py::object self, py::object dsn, py::object table, py::object timeout) {
  rt::Held<> sharing;  // the awaitable of the loop's pool, made or being made
  {
    py::tuple key = py::make_tuple(self, dsn, table);
    if (py::object pool = kit::loop_lookup(key)) co_return pool;
    std::string table_name = checked_table(table);
    py::module_ asyncpg = kit::client_library(kit::adapters::PgVectorStore);
    py::object terminate = asyncpg.attr("Pool").attr("terminate");  // terminate(pool): drops every connection
    sharing = kit::loop_client_async(
        key,
        [&] {
          return rt::to_coroutine(prepared_pool(asyncpg, dsn, table_name, timeout), "_PgPoolManager.get");
        },
        terminate);
  }
  co_return co_await rt::await_py(sharing.take());
}

// ---- filters and values ------------------------------------------------------------------------------

py::object json_dumps(py::handle value) { return SORVEX_CACHED_ATTR("json", "dumps")(value); }

py::str entry_json(const py::object& key, const py::object& value) {
  py::dict one;
  one[key] = value;
  return json_dumps(one);
}

// (clause, params): must → containment, must_not → negated containment, should → one parenthesised OR group.
py::tuple build_where(py::object f) {
  py::list params;
  if (f.is_none()) return py::make_tuple(py::str(""), params);
  std::vector<std::string> conditions;
  int i = 1;
  for (auto& [k, v] : st::entries(f.attr("must"))) {
    conditions.push_back("metadata @> $" + std::to_string(i++) + "::jsonb");
    params.append(entry_json(k, v));
  }
  for (auto& [k, v] : st::entries(f.attr("must_not"))) {
    conditions.push_back("NOT (metadata @> $" + std::to_string(i++) + "::jsonb)");
    params.append(entry_json(k, v));
  }
  auto should = st::entries(f.attr("should"));
  if (!should.empty()) {
    std::string group = "(";
    for (size_t n = 0; n < should.size(); ++n) {
      if (n) group += " OR ";
      group += "metadata @> $" + std::to_string(i++) + "::jsonb";
      params.append(entry_json(should[n].first, should[n].second));
    }
    conditions.push_back(group + ")");
  }
  std::string clause;
  for (size_t n = 0; n < conditions.size(); ++n) clause += (n ? " AND " : "") + conditions[n];
  return py::make_tuple(py::str(clause), params);
}

// "[0.5, -1.0, 2.5e-05]": each element as the shortest decimal text that reads back as the same double.
py::str vector_text(py::handle vector) {
  py::tuple values = st::snapshot(vector);
  std::string out = "[";
  char buffer[64];
  for (size_t i = 0; i < values.size(); ++i) {
    double x = PyFloat_AsDouble(values[i].ptr());
    if (x == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    if (i) out += ", ";
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, x);
    (void)ec;
    out.append(buffer, end);
  }
  out += "]";
  return py::str(out);
}

// ---- the store -----------------------------------------------------------------------------------------

// The bound as a float of seconds, or None; anything but None or a positive finite number is refused.
py::object checked_timeout(const py::object& timeout) {
  if (timeout.is_none()) return timeout;
  if (PyBool_Check(timeout.ptr()) || !(PyLong_Check(timeout.ptr()) || PyFloat_Check(timeout.ptr()))) {
    throw py::type_error(std::string("command_timeout must be a number of seconds or None, not ") +
                         Py_TYPE(timeout.ptr())->tp_name);
  }
  double seconds = PyFloat_AsDouble(timeout.ptr());
  if (seconds == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  if (!(seconds > 0.0) || !std::isfinite(seconds)) {
    throw py::value_error("command_timeout must be a positive number of seconds or None, not " +
                          py::repr(timeout).cast<std::string>());
  }
  return py::float_(seconds);
}

void store_init(py::object self, py::object dsn, py::object command_timeout, py::kwargs ignored) {
  (void)ignored;
  py::object timeout = checked_timeout(command_timeout);
  if (dsn.is_none()) {  // the setting: read at construction, so a process may set it before making stores
    dsn = SORVEX_CACHED_ATTR("os", "environ").attr("get")("SORVEX_PG_DSN", py::module_::import(kModule).attr("DEFAULT_DSN"));
  }
  self.attr("_dsn") = dsn;
  self.attr("_command_timeout") = timeout;
}

// The store's bound, read again from its attribute (what was set there must still be None or a number).
py::object timeout_of(const py::object& self) { return checked_timeout(self.attr("_command_timeout")); }

// The manager's get(dsn, TABLE, timeout): an awaitable of the pool.
py::object get_pool_call(py::object self) {
  py::object manager = py::module_::import(kModule).attr("_PgPoolManager")();
  return rt::call_method(manager, SORVEX_STR("get"), {self.attr("_dsn"), self.attr("TABLE"), timeout_of(self)});
}

std::string search_statement(const std::string& table, const std::string& clause, size_t n) {
  const std::string i16(16, ' ');
  std::string v = std::to_string(n + 1), l = std::to_string(n + 2);
  return "\n" + i16 + "SELECT id, content, document_id, metadata,\n" +          //
         std::string(23, ' ') + "1 - (embedding <=> $" + v + "::vector) AS score\n" +  //
         i16 + "FROM " + table + "\n" +                                          //
         i16 + (clause.empty() ? "" : "WHERE " + clause) + "\n" +               //
         i16 + "ORDER BY embedding <=> $" + v + "::vector\n" +                   //
         i16 + "LIMIT $" + l + ";\n" + std::string(12, ' ');
}

// The search statement and its parameters.
py::tuple fetch_args(const py::object& self, const py::object& embedding, const py::object& top_k,
                     const py::object& metadata_filter) {
  std::string table = checked_table(self.attr("TABLE"));
  py::tuple where = build_where(metadata_filter);
  py::list params = where[1];
  std::string statement = search_statement(table, where[0].cast<std::string>(), params.size());
  py::list args;
  args.append(py::str(statement));
  for (py::handle p : params) args.append(p);
  args.append(vector_text(embedding));
  args.append(top_k);
  return py::tuple(args);
}

py::list chunks_of(const py::object& rows) {
  py::handle loads = SORVEX_CACHED_ATTR("json", "loads");
  py::list chunks;
  for (py::handle row : st::snapshot(rows)) {
    py::object raw = row[py::str("metadata")];
    py::object metadata = rt::truthy(raw) ? loads(raw) : py::dict();
    py::object score = py::float_(py::reinterpret_borrow<py::object>(row[py::str("score")]));
    chunks.append(st::make_chunk(row[py::str("id")], row[py::str("content")], row[py::str("document_id")], score,
                                 metadata));
  }
  return chunks;
}

rt::Task<py::object> search_body(py::object self, py::object embedding, py::object top_k, py::object metadata_filter) {
  rt::Held<> pool = co_await rt::await_py(rt::call_method(self, SORVEX_STR("_get_pool"), {}));
  rt::Held<> rows = co_await run_statement(pool, "fetch", fetch_args(self, embedding, top_k, metadata_filter),
                                           timeout_of(self));
  co_return rt::make_ok(chunks_of(rows));
}

std::string upsert_statement(const std::string& table) {
  const std::string i16(16, ' ');
  return "\n" + i16 + "INSERT INTO " + table + " (id, content, document_id, embedding, metadata)\n" +  //
         i16 + "VALUES ($1, $2, $3, $4::vector, $5::jsonb)\n" +                                       //
         i16 + "ON CONFLICT (id) DO UPDATE\n" +                                                       //
         std::string(18, ' ') + "SET content=EXCLUDED.content, document_id=EXCLUDED.document_id,\n" +  //
         std::string(22, ' ') + "embedding=EXCLUDED.embedding, metadata=EXCLUDED.metadata;\n" + i16;
}

// Every row built before anything is sent: (id, content, document_id, vector text, metadata JSON).
py::list rows_of(const py::tuple& chunks, const py::tuple& embeddings) {
  py::list rows;
  for (size_t i = 0; i < chunks.size(); ++i) {
    py::handle chunk = chunks[i];
    rows.append(py::make_tuple(chunk.attr("id"), chunk.attr("content"), chunk.attr("document_id"),
                               vector_text(embeddings[i]), json_dumps(chunk.attr("metadata"))));
  }
  return rows;
}

py::tuple upsert_args(const py::object& self, const py::list& rows) {
  return py::make_tuple(py::str(upsert_statement(checked_table(self.attr("TABLE")))), rows);
}

rt::Task<py::object> add_body(py::object self, py::object chunks_in, py::object embeddings_in) {
  rt::Held<py::tuple> chunks = st::snapshot(chunks_in);
  rt::Held<py::tuple> embeddings = st::snapshot(embeddings_in);
  if (rt::Held<> refused = st::count_mismatch(chunks.size(), embeddings.size())) co_return refused;
  rt::Held<py::list> rows = rows_of(chunks, embeddings);
  rt::Held<py::list> ids;
  for (py::handle chunk : chunks) ids.append(chunk.attr("id"));
  rt::Held<> pool = co_await rt::await_py(rt::call_method(self, SORVEX_STR("_get_pool"), {}));
  co_await run_statement(pool, "executemany", upsert_args(self, rows), timeout_of(self));
  co_return rt::make_ok(ids);
}

py::tuple delete_args(const py::object& self, const py::object& ids) {
  std::string statement = "DELETE FROM " + checked_table(self.attr("TABLE")) + " WHERE id = ANY($1::text[])";
  return py::make_tuple(py::str(statement), py::list(st::snapshot(ids)));
}

rt::Task<py::object> delete_body(py::object self, py::object ids) {
  rt::Held<> pool = co_await rt::await_py(rt::call_method(self, SORVEX_STR("_get_pool"), {}));
  co_await run_statement(pool, "execute", delete_args(self, ids), timeout_of(self));
  co_return rt::make_ok(py::none());
}

// The operation's body with every ordinary failure (obtaining the pool included) returned as Err; a
// VectorStoreError the body raised is the Err's error itself (its cause kept).
rt::Task<py::object> guarded(rt::Task<py::object> body) {
  rt::Held<> result, failure;
  try {
    result = co_await std::move(body);
  } catch (...) {
    failure = rt::exception_from_current();
  }
  if (failure && rt::is_ordinary(failure) && rt::instance_of(failure, st::vector_store_error().ptr())) {
    co_return rt::make_err(failure);
  }
  if (failure) co_return rt::err_from(failure, st::vector_store_error());
  co_return result;
}

}  // namespace SORVEX_UNIT
}  // namespace

SORVEX_MODULE(infrastructure_vector_stores_pgvector, m) {
  m.attr("DEFAULT_DSN") = py::str(kDefaultDsn);

  py::dict manager;
  manager["get"] = rt::method(
      "get",
      [](py::object self, py::object dsn, py::object table, py::object timeout) {
        return rt::to_coroutine(manager_get(std::move(self), std::move(dsn), std::move(table), std::move(timeout)),
                                "_PgPoolManager.get");
      },
      py::arg("dsn"), py::arg("table"), py::arg("timeout") = py::none());
  kit::define_singleton(m, "_PgPoolManager", kManagerDoc, manager);

  namespace vs = sorvex::contracts::vector_store;
  kit::Adapter store(m, kit::adapters::PgVectorStore, kStoreDoc);
  store.refuse_pickling()  // the connection string may hold a password
      .constant("TABLE", py::str("sorvex_chunks"))
      .init(store_init, py::arg("dsn") = py::none(), py::arg("command_timeout") = py::float_(kDefaultCommandTimeout))
      .method("_get_pool", get_pool_call)
      .task<vs::asimilarity_search>([](py::object self, py::object embedding, py::object top_k, py::object f) {
        return guarded(search_body(std::move(self), std::move(embedding), std::move(top_k), std::move(f)));
      })
      .task<vs::aadd_chunks>([](py::object self, py::object chunks, py::object embeddings) {
        return guarded(add_body(std::move(self), std::move(chunks), std::move(embeddings)));
      })
      .task<vs::adelete>([](py::object self, py::object ids) {
        st::refuse_text_ids(ids);
        return guarded(delete_body(std::move(self), std::move(ids)));
      })
      .define();
  rt::def(m, "_build_pgvector_where", &build_where,
          "MetadataFilter -> (WHERE clause, JSON parameter texts); placeholders from $1 in parameter order.",
          py::arg("f"));
}
