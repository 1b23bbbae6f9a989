// Common include for the Python runtime layer: pybind11 plus the few aliases every module uses.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>

namespace py = pybind11;

namespace sorvex::rt {

// Imports `module_name` once per process and returns its attribute `attr_name`. The object is kept for the life of the
// interpreter; callers use it for classes and functions that never change (asyncio, dataclasses, ...).
#define SORVEX_CACHED_ATTR(module_name, attr_name)                                                    \
  ([]() -> py::handle {                                                                     \
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;         \
    return storage                                                                          \
        .call_once_and_store_result([] { return py::module_::import(module_name).attr(attr_name); })  \
        .get_stored();                                                                      \
  }())

// An interned Python str for a C++ literal, made once per call site and kept for the process; for
// attribute and dict keys on hot paths.
#define SORVEX_STR(literal)                                                   \
  ([]() -> py::handle {                                                       \
    static PyObject* interned = PyUnicode_InternFromString(literal);          \
    return interned;                                                          \
  }())

// The keyword names of a vectorcall: a tuple of interned strs, made once per call site and kept for the
// process. SORVEX_KWNAMES("query", "top_k") is the kwnames of a call passing query=..., top_k=....
#define SORVEX_KWNAMES(...)                                                                   \
  ([]() -> py::handle {                                                                     \
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;         \
    return storage                                                                          \
        .call_once_and_store_result([] { return ::sorvex::rt::interned_names({__VA_ARGS__}); }) \
        .get_stored();                                                                      \
  }())

// A tuple of interned strs.
inline py::object interned_names(std::initializer_list<const char*> names) {
  py::tuple tuple(names.size());
  size_t i = 0;
  for (const char* name : names) {
    PyObject* s = PyUnicode_InternFromString(name);
    if (s == nullptr) throw py::error_already_set();
    PyTuple_SET_ITEM(tuple.ptr(), i++, s);
  }
  return tuple;
}

// receiver.name(*args), where the last len(kwnames) values of `args` go by the names of `kwnames` (see
// SORVEX_KWNAMES; empty handle: all positional). One vectorcall: no bound method, argument tuple or
// keyword dict is made. `name` should be interned (SORVEX_STR).
inline py::object call_method(py::handle receiver, py::handle name, std::initializer_list<py::handle> args,
                              py::handle kwnames = py::handle()) {
  constexpr size_t kMaxArgs = 8;
  PyObject* vector[kMaxArgs + 1];
  if (args.size() > kMaxArgs) throw py::value_error("call_method: too many arguments");
  vector[0] = receiver.ptr();
  size_t n = 1;
  for (py::handle arg : args) vector[n++] = arg.ptr();
  size_t keywords = kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames.ptr())) : 0;
  PyObject* r = PyObject_VectorcallMethod(name.ptr(), vector, (n - keywords) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                          kwnames ? kwnames.ptr() : nullptr);
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// A builtin by name (str, dict, list, ...).
inline py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

// bool(obj) and a == b by the interpreter's rules; a failing __bool__ or __eq__ raises.
inline bool truthy(py::handle obj) {
  int r = PyObject_IsTrue(obj.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// Whether an optional argument was given: not None and true, so an empty text means "not given".
inline bool given(py::handle value) { return !value.is_none() && truthy(value); }

inline bool equal(py::handle a, py::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// mapping.get(key, fallback), without a method call for an exact dict.
inline py::object get_or(py::handle mapping, py::handle key, py::handle fallback) {
  if (PyDict_CheckExact(mapping.ptr())) {
    PyObject* value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());  // borrowed
    if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(value != nullptr ? value : fallback.ptr());
  }
  return call_method(mapping, SORVEX_STR("get"), {key, fallback});
}

// visit(item) for every item of `iterable`, as `for item in iterable` does: through its iterator, so a list
// changed by an item's own code while it is being read is never indexed out of range. A failure of the
// iteration propagates.
template <class Visit>
void for_each(py::handle iterable, Visit&& visit) {
  PyObject* iterator = PyObject_GetIter(iterable.ptr());
  if (iterator == nullptr) throw py::error_already_set();
  auto it = py::reinterpret_steal<py::object>(iterator);
  while (PyObject* next = PyIter_Next(it.ptr())) visit(py::reinterpret_steal<py::object>(next));
  if (PyErr_Occurred()) throw py::error_already_set();
}

// `a, b, ... = obj` for `n` names: a snapshot tuple of exactly n items, or the interpreter's ValueError.
inline py::tuple unpack(py::handle obj, Py_ssize_t n) {
  auto items = py::reinterpret_steal<py::tuple>(PySequence_Tuple(obj.ptr()));
  if (!items) throw py::error_already_set();
  Py_ssize_t got = PyTuple_GET_SIZE(items.ptr());
  if (got < n) PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", n, got);
  if (got > n) PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
  if (got != n) throw py::error_already_set();
  return items;
}

}  // namespace sorvex::rt
