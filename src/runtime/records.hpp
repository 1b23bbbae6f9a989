// The record factory: every record class of the library is declared from C++ as a field table and made
// into a real dataclass of the interpreter, so equality, repr, hashing of frozen records, match
// arguments, pickling by module path, deepcopy and dataclasses.fields behave exactly as callers expect.
#pragma once

#include <initializer_list>
#include <string_view>
#include <vector>

#include "runtime/py.hpp"

namespace sorvex::rt {

struct Default {
  py::object value;
};
struct Factory {
  py::object callable;  // list, dict, a record class, ...
};

struct Field {
  Field(const char* n, py::object t) : name(n), type(std::move(t)) {}
  Field(const char* n, py::object t, Default d) : name(n), type(std::move(t)), default_value(std::move(d.value)) {}
  Field(const char* n, py::object t, Factory f)
      : name(n), type(std::move(t)), default_factory(std::move(f.callable)) {}

  const char* name;
  py::object type;             // the annotation; a str stays a forward reference
  py::object default_value;    // empty: no default
  py::object default_factory;  // empty: no factory
};

struct RecordOptions {
  const char* doc = nullptr;  // the class's documentation text
  bool frozen = false;        // immutable and hashable by its fields
  py::tuple bases{};          // such as (Generic[T],)
  py::dict methods{};         // extra class attributes: methods made with method(), constants
};

// Defines the record class `name` in module `m` and returns it.
py::object define_record(py::module_& m, const char* name, std::initializer_list<Field> fields,
                         RecordOptions options = {});

// Defines a plain class `name` in module `m` (no base of the library's own; bases default to object),
// with `attributes` as its namespace: methods made with method(), constants, class attributes.
py::object define_class(py::module_& m, const char* name, const char* doc, py::dict attributes,
                        py::tuple bases = py::tuple());

// A function usable as a method of a Python class (bound on attribute access like a `def`).
// pybind11 treats a function named "__init__" as the constructor of its own classes, so an initialiser
// of a plain class is named "init" on the C++ side; it is stored under "__init__" all the same.
template <class F, class... Extra>
py::object method(const char* name, F&& f, Extra&&... extra) {
  if (std::string_view(name) == "__init__") name = "init";
  return py::cpp_function(std::forward<F>(f), py::name(name), py::is_method(py::none()),
                          std::forward<Extra>(extra)...);
}

// A class-level operation: the function receives the class as its first argument.
template <class F, class... Extra>
py::object class_method(const char* name, F&& f, Extra&&... extra) {
  py::object fn = py::cpp_function(std::forward<F>(f), py::name(name), std::forward<Extra>(extra)...);
  return py::reinterpret_steal<py::object>(PyClassMethod_New(fn.ptr()));
}

}  // namespace sorvex::rt
