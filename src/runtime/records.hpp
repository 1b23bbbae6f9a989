// The record factory: every record class of the library is declared from C++ as a field table and made
// into a real dataclass of the interpreter, so equality, repr, hashing of frozen records, match
// arguments, pickling by module path, deepcopy and dataclasses.fields behave exactly as callers expect.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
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

// A typing.TypeVar `name` of module `m`, stored as its attribute. (TypeVar takes its __module__ from the
// calling Python frame, which for a module made here is the import machinery.)
py::object type_var(py::module_& m, const char* name);

// Defines the record class `name` in module `m` and returns it.
py::object define_record(py::module_& m, const char* name, std::initializer_list<Field> fields,
                         RecordOptions options = {});

// Builds an instance of one of the library's own record classes without running its generated
// __init__: makes it as object.__new__ does and stores `fields` as object.__setattr__ does (names must be
// interned strings). Only for records whose __init__ just stores the fields, where it is observably the same
// and several times faster.
py::object fast_record(py::handle cls, std::initializer_list<std::pair<py::handle, py::handle>> fields);

// Defines a plain class `name` in module `m` (no base of the library's own; bases default to object),
// with `attributes` as its namespace: methods made with method(), constants, class attributes.
py::object define_class(py::module_& m, const char* name, const char* doc, py::dict attributes,
                        py::tuple bases = py::tuple());

// True when `type` is one of the classes made by define_class or derives from one. Their instances are the
// library's services (stages, graphs, buses, stores, adapters): few and long-lived, unlike records.
bool is_plain_class(PyTypeObject* type);

// ---- Methods ----------------------------------------------------------------------------------------------
//
// Methods of records and plain classes are C++ callables behind a small function type of our own
// ("sorvex.method"). It binds arguments the way the interpreter binds a `def`, so a wrong call raises the
// interpreter's own TypeError texts ("TypedRegistry.create() takes 2 positional arguments but 3 were given",
// "... got multiple values for argument 'name'", "... missing 1 required positional argument: 'label'"),
// binds as a method on attribute access, and has __name__, __qualname__ ("Class.name"), __module__, __doc__,
// a writable __dict__ and an inspect signature.

// The parameters of a method: `names[0]` is the receiver (self or cls), then the named parameters in
// order; a *args tuple and a **kwargs dict, when declared, come after them.
struct Parameters {
  std::vector<std::string> names;
  std::vector<py::object> defaults;  // one per name; empty: required
  size_t positional_only = 0;        // the leading names that cannot be passed by keyword
  size_t positional = 0;             // the leading names that can be passed by position; the rest are keyword-only
  bool var_positional = false;
  bool var_keyword = false;
};

// The C++ side of a method: one bound argument per name, then the *args tuple and the **kwargs dict.
using MethodBody = std::function<py::object(PyObject* const* bound)>;

// Thrown by a body when bound argument `index` has a type its C++ parameter cannot take.
struct ArgumentTypeError {
  size_t index;
};

// Makes the method object; its __qualname__ is `name` until define_class/define_record name it after the class.
py::object make_method(const char* name, Parameters parameters, MethodBody body);

// True for objects made by make_method.
bool is_method(py::handle obj);

namespace method_detail {

template <class F>
struct signature : signature<decltype(&F::operator())> {};
template <class C, class R, class... A>
struct signature<R (C::*)(A...) const> {
  using params = std::tuple<std::decay_t<A>...>;
};
template <class C, class R, class... A>
struct signature<R (C::*)(A...)> : signature<R (C::*)(A...) const> {};
template <class R, class... A>
struct signature<R (*)(A...)> {
  using params = std::tuple<std::decay_t<A>...>;
};

template <class P>
constexpr bool is_args = std::is_same_v<P, py::args>;
template <class P>
constexpr bool is_kwargs = std::is_same_v<P, py::kwargs>;

template <class Tuple>
struct layout;
template <class... P>
struct layout<std::tuple<P...>> {
  static constexpr size_t count = sizeof...(P);
  static constexpr bool var_positional = (is_args<P> || ...);
  static constexpr bool var_keyword = (is_kwargs<P> || ...);
  static constexpr size_t named = count - var_positional - var_keyword;  // the receiver included
  // py::args and py::kwargs, when present, are the last parameters, in that order.
  template <size_t... I>
  static constexpr bool ordered(std::index_sequence<I...>) {
    return ((!is_args<P> || I == named) && ...) && ((!is_kwargs<P> || I + 1 == count) && ...);
  }
  static constexpr bool well_formed = count > 0 && ordered(std::index_sequence_for<P...>());
};

// Collects py::arg, py::arg_v (a default), py::pos_only and py::kw_only into Parameters.
struct ParameterList {
  Parameters p;
  size_t keyword_only_from = SIZE_MAX;
  void add(const py::arg& a) {
    p.names.emplace_back(a.name);
    p.defaults.emplace_back();
  }
  void add(const py::arg_v& a) {
    p.names.emplace_back(a.name);
    p.defaults.push_back(a.value);
  }
  void add(py::pos_only) { p.positional_only = p.names.size(); }
  void add(py::kw_only) { keyword_only_from = p.names.size(); }
};

// A bound argument as the C++ parameter type: Python types are checked, never converted; other
// types go through pybind11's casters.
template <class P>
P from_bound(PyObject* o, size_t index) {
  if constexpr (std::is_same_v<P, py::handle>) {
    return py::handle(o);
  } else if constexpr (std::is_base_of_v<py::object, P>) {
    if (!py::isinstance<P>(o)) throw ArgumentTypeError{index};
    return py::reinterpret_borrow<P>(o);
  } else {
    try {
      return py::reinterpret_borrow<py::object>(o).cast<P>();
    } catch (const py::cast_error&) {
      throw ArgumentTypeError{index};
    }
  }
}

template <class Params, class F, size_t... I>
py::object call(F& f, PyObject* const* bound, std::index_sequence<I...>) {
  using R = decltype(f(from_bound<std::tuple_element_t<I, Params>>(bound[I], I)...));
  if constexpr (std::is_void_v<R>) {
    f(from_bound<std::tuple_element_t<I, Params>>(bound[I], I)...);
    return py::none();
  } else if constexpr (std::is_convertible_v<R, py::object>) {  // py::object, py::list, an attribute accessor, ...
    return f(from_bound<std::tuple_element_t<I, Params>>(bound[I], I)...);
  } else if constexpr (std::is_same_v<R, py::handle>) {
    return py::reinterpret_borrow<py::object>(f(from_bound<std::tuple_element_t<I, Params>>(bound[I], I)...));
  } else {
    return py::cast(f(from_bound<std::tuple_element_t<I, Params>>(bound[I], I)...));
  }
}

template <class F, class... Extra>
py::object build(const char* name, const char* receiver, F&& f, const Extra&... extra) {
  using Params = typename signature<std::decay_t<F>>::params;
  using Layout = layout<Params>;
  constexpr size_t declared = (size_t(std::is_base_of_v<py::arg, Extra>) + ... + 0);
  static_assert(Layout::well_formed,
                "a method takes the receiver first; py::args and py::kwargs come last, in that order");
  static_assert(declared + 1 == Layout::named || declared == Layout::named,
                "name every parameter after the receiver with py::arg (the receiver may be named too)");
  ParameterList list;
  if (declared + 1 == Layout::named) list.add(py::arg(receiver));
  (list.add(extra), ...);
  list.p.positional = std::min(list.keyword_only_from, list.p.names.size());
  list.p.var_positional = Layout::var_positional;
  list.p.var_keyword = Layout::var_keyword;
  return make_method(name, std::move(list.p), [f = std::forward<F>(f)](PyObject* const* bound) mutable {
    return call<Params>(f, bound, std::make_index_sequence<Layout::count>());
  });
}

}  // namespace method_detail

// A method of a record or plain class, bound like a `def`: `f` takes the instance first, then one
// parameter per py::arg given (py::arg("x") = default for a default, py::pos_only(), py::kw_only()),
// then optionally py::args and py::kwargs.
template <class F, class... Extra>
py::object method(const char* name, F&& f, const Extra&... extra) {
  return method_detail::build(name, "self", std::forward<F>(f), extra...);
}

// A module-level function `name` of `m`: `f`'s parameters are all named with py::arg (defaults with
// py::arg("x") = value). It binds arguments like a `def` and carries __module__, __qualname__, __doc__.
template <class F, class... Extra>
py::object def(py::module_& m, const char* name, F&& f, const char* doc, const Extra&... extra) {
  py::object fn = method_detail::build(name, "self", std::forward<F>(f), extra...);
  fn.attr("__module__") = m.attr("__name__");
  fn.attr("__doc__") = doc ? py::object(py::str(doc)) : py::object(py::none());
  m.attr(name) = fn;
  return fn;
}

// A class-level operation: `f` receives the class as its first argument.
template <class F, class... Extra>
py::object class_method(const char* name, F&& f, const Extra&... extra) {
  py::object fn = method_detail::build(name, "cls", std::forward<F>(f), extra...);
  PyObject* wrapped = PyClassMethod_New(fn.ptr());
  if (wrapped == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(wrapped);
}

}  // namespace sorvex::rt
