// sorvex.infrastructure.checkpointers.memory: the last state of each thread, held in the process.
#include "sorvex/infrastructure/checkpointers/memory.hpp"

#include "runtime/coroutine.hpp"
#include "runtime/lookup.hpp"
#include "runtime/modules.hpp"
#include "runtime/records.hpp"

namespace rt = sorvex::rt;

namespace sorvex::checkpointers {

static PyObject* g_memory_type = nullptr;

// Like `async def` bodies, the work happens when the coroutine runs, not when it is created.
static rt::Task<py::object> put(py::object self, py::object thread_id, py::object state) {
  self.attr(SORVEX_STR("_store"))[thread_id] = state;
  co_return py::none();
}

static rt::Task<py::object> get(py::object self, py::object thread_id) {
  py::object found = rt::lookup(self.attr(SORVEX_STR("_store")), thread_id);
  co_return found ? found : py::none();
}

static rt::Task<py::object> remove(py::object self, py::object thread_id) {
  // In place, whatever mapping `_store` holds: deleting from a converted copy would keep the state.
  py::object store = self.attr(SORVEX_STR("_store"));
  if (rt::contains(store, thread_id) && PyObject_DelItem(store.ptr(), thread_id.ptr()) < 0) {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();  // removed meanwhile by code the membership test ran
  }
  co_return py::none();
}

void set_memory_checkpointer_type(py::handle cls) { g_memory_type = cls.inc_ref().ptr(); }

PyObject* memory_checkpointer_type() { return g_memory_type; }

py::object memory_store_map(py::handle store) {
  if (g_memory_type == nullptr || reinterpret_cast<PyObject*>(Py_TYPE(store.ptr())) != g_memory_type) {
    return py::object();
  }
  return store.attr(SORVEX_STR("_store"));
}

}  // namespace sorvex::checkpointers

SORVEX_MODULE(infrastructure_checkpointers_memory, m) {
  using sorvex::checkpointers::get;
  using sorvex::checkpointers::put;
  using sorvex::checkpointers::remove;
  py::dict ns;
  ns["__init__"] = rt::method("__init__", [](py::object self) { self.attr("_store") = py::dict(); });
  // The operations never suspend: each is one map operation, wrapped as an awaitable for the contract.
  ns["aput"] = rt::method(
      "aput",
      [](py::object self, py::object thread_id, py::object state) {
        return rt::to_coroutine(put(self, thread_id, state), "InMemoryCheckpointer.aput");
      },
      py::arg("thread_id"), py::arg("state"));
  ns["aget"] = rt::method(
      "aget",
      [](py::object self, py::object thread_id) {
        return rt::to_coroutine(get(self, thread_id), "InMemoryCheckpointer.aget");
      },
      py::arg("thread_id"));
  ns["adelete"] = rt::method(
      "adelete",
      [](py::object self, py::object thread_id) {
        return rt::to_coroutine(remove(self, thread_id), "InMemoryCheckpointer.adelete");
      },
      py::arg("thread_id"));
  py::object cls = rt::define_class(m, "InMemoryCheckpointer",
                                    "Keeps the last state of each thread in process memory.\n"
                                    "SRP: put/get/delete a state per thread id; no copy, no serialisation.\n"
                                    "Pattern: Strategy (a BaseCheckpointer).",
                                    ns);
  sorvex::checkpointers::set_memory_checkpointer_type(cls);
}
