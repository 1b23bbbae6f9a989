// Reading the containers that sit in Python-visible attributes (`registry._factories`, `store._store`, ...).
// Anything may have been put there, and any of it may run Python code when touched, so a found value is
// owned before anything else runs, and concrete-type APIs are used only after a type check.
#pragma once

#include "runtime/py.hpp"

namespace sorvex::rt {

// `mapping[key]`, or a null object when the key is absent. A dict (subclasses included) is read without
// calling `__missing__` and without creating an entry; any other object is indexed, a KeyError meaning
// absent. Other errors (an unhashable key, an object that cannot be indexed) propagate.
inline py::object lookup(py::handle mapping, py::handle key) {
  if (PyDict_Check(mapping.ptr())) {
    PyObject* found = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (found != nullptr) return py::reinterpret_borrow<py::object>(found);
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::object();
  }
  PyObject* found = PyObject_GetItem(mapping.ptr(), key.ptr());
  if (found != nullptr) return py::reinterpret_steal<py::object>(found);
  if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
  PyErr_Clear();
  return py::object();
}

// `key in container`.
inline bool contains(py::handle container, py::handle key) {
  int found = PySequence_Contains(container.ptr(), key.ptr());
  if (found < 0) throw py::error_already_set();
  return found == 1;
}

// A snapshot of any iterable as a tuple: safe to index while the original changes.
inline py::tuple snapshot(py::handle iterable) {
  PyObject* t = PySequence_Tuple(iterable.ptr());
  if (t == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::tuple>(t);
}

}  // namespace sorvex::rt
