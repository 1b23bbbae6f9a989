// sorvex.infrastructure.checkpointers.redis: the last state of each thread, pickled under a key with an
// expiry on a Redis server, through redis.asyncio. Each operation awaits exactly one command.
#include "runtime/fields.hpp"
#include "sorvex/infrastructure/adapter.hpp"
#include "sorvex/infrastructure/checkpointers/serialise.hpp"

namespace kit = sorvex::kit;
namespace rt = sorvex::rt;

namespace sorvex::checkpointers {

namespace {
namespace SORVEX_UNIT {

// SHA-256 of a text's UTF-8 bytes; anything else as it is.
py::object digest(const py::object& text) {
  if (!PyUnicode_Check(text.ptr())) return text;
  return SORVEX_CACHED_ATTR("hashlib", "sha256")(text.attr("encode")()).attr("digest")();
}

// The client library is loaded when a store is made, not when the module loads. `_client` is the client made
// from the URL at construction (a malformed URL fails there; it serves no request). What binds to an event loop
// is the client's connection pool, so every running loop that uses a store gets a client of its own, made from
// the URL by the library's from_url and kept by that loop under (from_url, the URL's digest): stores with the
// same URL share the loop's client, so stores built per request inside one loop add no connection. The loop
// closes it inside itself when it closes (kit::loop_client).
void init(py::object self, py::object url, py::object key_prefix, py::object ttl_seconds) {
  py::object from_url = kit::client_library(kit::adapters::RedisCheckpointer).attr("from_url");
  self.attr("_client") = from_url(url);
  self.attr("_url") = url;
  // What the loops keep their clients under: the maker and the URL's digest (the URL may hold a password,
  // which the loop's table of clients would otherwise show in its repr).
  self.attr("_loop_key") = py::make_tuple(from_url, digest(url));
  self.attr("_prefix") = key_prefix;
  self.attr("_ttl") = ttl_seconds;
}

// The client of the running loop for the store's settings.
py::object client_for(const py::object& self) {
  py::object key = SORVEX_ATTR(self, "_loop_key");
  if (!PyTuple_Check(key.ptr()) || PyTuple_GET_SIZE(key.ptr()) != 2) {
    throw py::type_error("RedisCheckpointer._loop_key must be a (from_url, digest) tuple");
  }
  return kit::loop_client(key, [&] {
    py::tuple settings = py::reinterpret_borrow<py::tuple>(key);
    return py::object(settings[0](SORVEX_ATTR(self, "_url")));
  });
}

// The prefix immediately followed by the thread id, from the text forms of both.
py::object key(py::object self, py::object thread_id) {
  py::str prefix(SORVEX_ATTR(self, "_prefix"));
  py::str id(thread_id);
  PyObject* joined = PyUnicode_Concat(prefix.ptr(), id.ptr());
  if (joined == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(joined);
}

py::object key_of(py::handle self, py::handle thread_id) {
  return SORVEX_ATTR(self, "_key")(thread_id);  // through the attribute, so a subclass can change it
}

// The command each operation awaits, on the running loop's client. Made by plain functions, so the suspended
// operations keep neither the client nor anything else of the loop in their frames: a loop abandoned with an
// operation pending is then a cycle the garbage collector sees whole.
py::object set_command(const py::object& self, const py::object& thread_id, const py::bytes& data) {
  return SORVEX_ATTR(client_for(self), "set")(key_of(self, thread_id), data, py::arg("ex") = SORVEX_ATTR(self, "_ttl"));
}

py::object get_command(const py::object& self, const py::object& thread_id) {
  return SORVEX_ATTR(client_for(self), "get")(key_of(self, thread_id));
}

py::object delete_command(const py::object& self, const py::object& thread_id) {
  return SORVEX_ATTR(client_for(self), "delete")(key_of(self, thread_id));
}

rt::Task<py::object> put(py::object self, py::object thread_id, py::object state) {
  rt::Held<py::bytes> data = dump_state(state);  // a state that cannot be serialised sends no command
  co_await rt::await_py(set_command(self, thread_id, data));
  co_return py::none();
}

rt::Task<py::object> get(py::object self, py::object thread_id) {
  rt::Held<> value = co_await rt::await_py(get_command(self, thread_id));
  if (value.is_none()) co_return py::none();
  co_return load_state(value);
}

rt::Task<py::object> drop(py::object self, py::object thread_id) {
  co_await rt::await_py(delete_command(self, thread_id));
  co_return py::none();
}

}  // namespace SORVEX_UNIT
}  // namespace

}  // namespace sorvex::checkpointers

SORVEX_MODULE(infrastructure_checkpointers_redis, m) {
  namespace checkpointer = sorvex::contracts::checkpointer;
  using namespace sorvex::checkpointers::SORVEX_UNIT;
  kit::Adapter(m, kit::adapters::RedisCheckpointer,
               "Keeps the last state of each thread on a Redis server, pickled, under prefix + thread id,\n"
               "expiring ttl_seconds after its last write.\n"
               "SRP: put/get/delete a state per thread id; one command per operation.\n"
               "Pattern: Strategy (a BaseCheckpointer).")
      .init(init, py::arg("url") = py::str("redis://localhost:6379"), py::arg("key_prefix") = py::str("sorvex:checkpoint:"),
            py::arg("ttl_seconds") = py::int_(86400))
      .refuse_pickling()  // the URL may hold the server's password
      .method("_key", key, py::arg("thread_id"))
      .task<checkpointer::aput>(put)
      .task<checkpointer::aget>(get)
      .task<checkpointer::adelete>(drop)
      .define();
}
