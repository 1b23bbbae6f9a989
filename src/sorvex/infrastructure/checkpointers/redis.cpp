// sorvex.infrastructure.checkpointers.redis: the last state of each thread, pickled under a key with an
// expiry on a Redis server, through redis.asyncio. Each operation awaits exactly one command.
#include "runtime/fields.hpp"
#include "sorvex/infrastructure/adapter.hpp"
#include "sorvex/infrastructure/checkpointers/serialise.hpp"
#include "sorvex/infrastructure/clients.hpp"

namespace kit = sorvex::kit;
namespace rt = sorvex::rt;

namespace sorvex::checkpointers {

namespace {
namespace SORVEX_UNIT {

// The client library is loaded when a store is made, not when the module loads. `_client` is the client made
// from the URL at construction (a malformed URL fails there); every running loop that uses the store gets a
// client of its own from the same URL, kept by that loop and closed inside it (clients.hpp).
void init(py::object self, py::object url, py::object key_prefix, py::object ttl_seconds) {
  py::object from_url = kit::client_library(kit::adapters::RedisCheckpointer).attr("from_url");
  kit::keep_client(self, from_url(url), py::cpp_function([from_url, url](py::object) { return from_url(url); }));
  self.attr("_prefix") = key_prefix;
  self.attr("_ttl") = ttl_seconds;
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

rt::Task<py::object> put(py::object self, py::object thread_id, py::object state) {
  rt::Held<py::bytes> data = dump_state(state);  // a state that cannot be serialised sends no command
  rt::Held<> redis = kit::client_for(self);
  rt::Held<> command =
      SORVEX_ATTR(redis, "set")(key_of(self, thread_id), data, py::arg("ex") = SORVEX_ATTR(self, "_ttl"));
  co_await rt::await_py(std::move(command));
  co_return py::none();
}

rt::Task<py::object> get(py::object self, py::object thread_id) {
  rt::Held<> redis = kit::client_for(self);
  py::object reading = SORVEX_ATTR(redis, "get")(key_of(self, thread_id));
  rt::Held<> value = co_await rt::await_py(std::move(reading));
  if (value.is_none()) co_return py::none();
  co_return load_state(value);
}

rt::Task<py::object> drop(py::object self, py::object thread_id) {
  rt::Held<> redis = kit::client_for(self);
  py::object deleting = SORVEX_ATTR(redis, "delete")(key_of(self, thread_id));
  co_await rt::await_py(std::move(deleting));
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
