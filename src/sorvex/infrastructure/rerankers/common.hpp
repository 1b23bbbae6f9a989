// What the rerankers share: reading the `top_n` a caller asks for.
#pragma once

#include <string>

#include "runtime/py.hpp"

namespace sorvex::rerankers {

// How many chunks a call may return: `top_n` as an integer that is not negative (anything with __index__);
// values beyond the address space are clamped. TypeError for a non-integer, ValueError for a negative one.
inline Py_ssize_t result_limit(py::handle top_n) {
  PyObject* index = PyNumber_Index(top_n.ptr());
  if (index == nullptr) {
    PyErr_Clear();
    throw py::type_error(std::string("top_n must be an integer, not ") + Py_TYPE(top_n.ptr())->tp_name);
  }
  auto number = py::reinterpret_steal<py::object>(index);
  Py_ssize_t limit = PyNumber_AsSsize_t(number.ptr(), nullptr);
  if (limit == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (limit < 0) {
    throw py::value_error("top_n must be a non-negative integer, got " + py::repr(number).cast<std::string>());
  }
  return limit;
}

}  // namespace sorvex::rerankers
