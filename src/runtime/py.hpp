// Common include for the Python runtime layer: pybind11 plus the few aliases every module uses.
#pragma once

#include <pybind11/pybind11.h>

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

// A builtin by name (str, dict, list, ...).
inline py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

}  // namespace sorvex::rt
