// sorvex.shared.singleton: the metaclass of the process-wide client managers.
#include "runtime/modules.hpp"
#include "runtime/records.hpp"

namespace rt = sorvex::rt;

namespace {
namespace SORVEX_UNIT {

constexpr const char* kSingletonDoc =
    "Thread-safe metaclass that guarantees only one instance per class.\n\n"
    "Usage:\n"
    "    class ClientManager(metaclass=SingletonMeta):\n"
    "        ...\n\n"
    "    assert ClientManager() is ClientManager()";

// Every construction takes the one process-wide lock; only the first successful one of a class runs
// allocation and initialiser and stores the instance. The entry is read after the lock is released.
py::object construct(py::object cls, py::args args, py::kwargs kwargs) {
  py::object lock = cls.attr("_lock");
  // Whatever mapping `_instances` holds is used in place: a converted copy would forget the instance.
  py::object instances = cls.attr("_instances");
  // threading.Lock.acquire releases the GIL while it waits, so a thread running an initialiser that
  // itself releases the GIL can always finish.
  lock.attr("acquire")();
  try {
    if (!instances.contains(cls)) {
      PyObject* made = PyType_Type.tp_call(cls.ptr(), args.ptr(), kwargs.ptr());
      if (made == nullptr) throw py::error_already_set();
      instances[cls] = py::reinterpret_steal<py::object>(made);
    }
  } catch (...) {
    lock.attr("release")();
    throw;
  }
  lock.attr("release")();
  return instances[cls];
}

}  // namespace SORVEX_UNIT
}  // namespace

SORVEX_MODULE(shared_singleton, m) {
  py::dict ns;
  ns["_instances"] = py::dict();
  ns["_lock"] = py::module_::import("threading").attr("Lock")();
  ns["__call__"] = rt::method("__call__", construct, py::arg("cls"));
  rt::define_class(m, "SingletonMeta", kSingletonDoc, ns,
                   py::make_tuple(py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))));
}
