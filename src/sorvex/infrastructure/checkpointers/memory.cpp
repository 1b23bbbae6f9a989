// sorvex.infrastructure.checkpointers.memory: the last state of each thread, held in the process.
#include "sorvex/infrastructure/checkpointers/memory.hpp"

#include "runtime/coroutine.hpp"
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
  py::dict store = self.attr(SORVEX_STR("_store"));
  PyObject* found = PyDict_GetItemWithError(store.ptr(), thread_id.ptr());
  if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
  co_return py::reinterpret_borrow<py::object>(found ? found : Py_None);
}

static rt::Task<py::object> remove(py::object self, py::object thread_id) {
  py::dict store = self.attr(SORVEX_STR("_store"));
  int found = PyDict_Contains(store.ptr(), thread_id.ptr());  // -1 for an id that cannot be a key
  if (found < 0 || (found == 1 && PyDict_DelItem(store.ptr(), thread_id.ptr()) < 0)) {
    throw py::error_already_set();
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
