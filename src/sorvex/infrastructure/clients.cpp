// The client helpers of clients.hpp.
#include "sorvex/infrastructure/clients.hpp"

#include <string>

#include "runtime/fields.hpp"

namespace sorvex::kit {
namespace rt = sorvex::rt;

void keep_client(const py::object& self, const py::object& client_type, const py::dict& args) {
  PyObject* made = PyObject_Call(client_type.ptr(), py::tuple().ptr(), args.ptr());
  if (made == nullptr) throw py::error_already_set();
  self.attr("_client") = py::reinterpret_steal<py::object>(made);
  self.attr("_client_type") = client_type;
  self.attr("_client_args") = args;
  self.attr("_clients") = py::dict();
  // Whether a loop has taken `_client`: a list changed in place, so shallow copies, which share `_client` and
  // `_clients`, share it too.
  py::list taken;
  taken.append(py::bool_(false));
  self.attr("_client_taken") = taken;
}

py::dict key_argument(const py::object& api_key) {
  py::dict args;
  args["api_key"] = rt::given(api_key) ? api_key : py::object(py::none());
  return args;
}

py::object client_for(const py::object& self) {
  return kit::loop_client(self, "_clients", [&] {
    py::object taken = SORVEX_ATTR(self, "_client_taken");
    if (!PyList_Check(taken.ptr()) || PyList_GET_SIZE(taken.ptr()) != 1) {
      throw py::type_error("_client_taken must be a list of one bool");
    }
    if (PyList_GET_ITEM(taken.ptr(), 0) != Py_True) {
      // The constructor's client goes to the first loop.
      if (PyList_SetItem(taken.ptr(), 0, Py_NewRef(Py_True)) < 0) throw py::error_already_set();
      return py::object(SORVEX_ATTR(self, "_client"));
    }
    py::object args = SORVEX_ATTR(self, "_client_args");
    if (!PyDict_Check(args.ptr())) throw py::type_error("_client_args must be a dict");
    PyObject* made = PyObject_Call(SORVEX_ATTR(self, "_client_type").ptr(), py::tuple().ptr(), args.ptr());
    if (made == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(made);
  });
}

void refuse_pickling(py::dict ns) {
  // A shallow copy stays what the interpreter's default makes: a new instance sharing every attribute.
  ns["__copy__"] = rt::method("__copy__", [](py::object self) {
    py::object copied = rt::builtin("object").attr("__new__")(py::type::handle_of(self));
    py::object target = copied.attr("__dict__");
    if (!PyDict_Check(target.ptr())) throw py::type_error("__dict__ must be a dict");
    if (PyDict_Update(target.ptr(), self.attr("__dict__").ptr()) < 0) throw py::error_already_set();
    return copied;
  });
  ns["__reduce_ex__"] = rt::method(
      "__reduce_ex__",
      [](py::object self, py::object protocol) -> py::object {
        (void)protocol;
        std::string name = py::str(py::type::handle_of(self).attr("__name__"));
        throw py::type_error("cannot pickle '" + name + "' object: it holds credentials");
      },
      py::arg("protocol"));
}

Adapter& Adapter::refuse_pickling() {
  kit::refuse_pickling(ns_);
  return *this;
}

}  // namespace sorvex::kit
