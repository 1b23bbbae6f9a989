// sorvex.infrastructure.checkpointers.memory: the last state of each thread, held in the process.
#include "runtime/fields.hpp"
#include "runtime/lookup.hpp"
#include "sorvex/application/graph/engine.hpp"
#include "sorvex/infrastructure/adapter.hpp"

namespace kit = sorvex::kit;
namespace rt = sorvex::rt;
namespace checkpointer = sorvex::contracts::checkpointer;

namespace {
namespace SORVEX_UNIT {

// Like `async def` bodies, the work happens when the coroutine runs, not when it is created.
rt::Task<py::object> put(py::object self, py::object thread_id, py::object state) {
  SORVEX_ATTR(self, "_store")[thread_id] = state;
  co_return py::none();
}

rt::Task<py::object> get(py::object self, py::object thread_id) {
  py::object found = rt::lookup(SORVEX_ATTR(self, "_store"), thread_id);
  co_return found ? found : py::none();
}

rt::Task<py::object> drop(py::object self, py::object thread_id) {
  // In place, whatever mapping `_store` holds: deleting from a converted copy would keep the state.
  py::object store = SORVEX_ATTR(self, "_store");
  if (rt::contains(store, thread_id) && PyObject_DelItem(store.ptr(), thread_id.ptr()) < 0) {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();  // removed meanwhile by code the membership test ran
  }
  co_return py::none();
}

}  // namespace SORVEX_UNIT
}  // namespace

// The graph's run loop reaches an exact InMemoryCheckpointer's map directly (engine.hpp).
SORVEX_MODULE(infrastructure_checkpointers_memory, m) {
  py::object cls = kit::Adapter(m, kit::adapters::InMemoryCheckpointer,
                                "Keeps the last state of each thread in process memory.\n"
                                "SRP: put/get/delete a state per thread id; no copy, no serialisation.\n"
                                "Pattern: Strategy (a BaseCheckpointer).")
                       .init([](py::object self) { self.attr("_store") = py::dict(); })
                       // Each operation is one map operation, wrapped as an awaitable for the contract.
                       .task<checkpointer::aput>(put)
                       .task<checkpointer::aget>(get)
                       .task<checkpointer::adelete>(drop)
                       .define();
  sorvex::graph::known_types().memory_checkpointer = cls.inc_ref().ptr();
}
