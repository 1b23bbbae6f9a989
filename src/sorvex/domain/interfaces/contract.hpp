// The contracts of the domain layer: abstract classes and run-time checkable Protocols whose operations
// declare their parameters like a `def` (names, defaults, **kwargs), so calls and inspect.signature behave as
// on any implementation. The operations themselves do nothing: a synchronous one returns None, an
// asynchronous one returns a coroutine that completes with None.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

#include "runtime/coroutine.hpp"
#include "runtime/records.hpp"

namespace sorvex::domain {

struct Param {
  const char* name;
  py::object default_value{};  // empty: required
};

struct Op {
  const char* name;
  std::initializer_list<Param> params;  // after the receiver
  const char* doc = nullptr;
  bool is_async = true;
  bool abstract = true;
  bool var_keyword = false;  // accepts further keyword arguments
};

inline py::object make_operation(const char* class_name, const Op& op) {
  rt::Parameters p;
  p.names.emplace_back("self");
  p.defaults.emplace_back();
  for (const Param& param : op.params) {
    p.names.emplace_back(param.name);
    p.defaults.push_back(param.default_value);
  }
  p.positional = p.names.size();
  p.var_keyword = op.var_keyword;
  rt::MethodBody body;
  if (op.is_async) {
    body = [qualname = std::string(class_name) + "." + op.name](PyObject* const*) {
      return rt::ready_coroutine(py::none(), qualname.c_str());
    };
  } else {
    body = [](PyObject* const*) { return py::object(py::none()); };
  }
  py::object fn = rt::make_method(op.name, std::move(p), std::move(body));
  if (op.doc != nullptr) fn.attr("__doc__") = op.doc;
  if (op.abstract) fn.attr("__isabstractmethod__") = true;
  return fn;
}

// A contract class `name` of module `m` with the given bases (such as (ABC,) or (ABC, Generic[S])).
inline py::object define_contract(py::module_& m, const char* name, const char* doc, py::tuple bases,
                                  std::initializer_list<Op> ops) {
  py::dict ns;
  for (const Op& op : ops) ns[op.name] = make_operation(name, op);
  return rt::define_class(m, name, doc, ns, std::move(bases));
}

// An abstract contract class whose only base is abc.ABC.
inline py::object define_abstract(py::module_& m, const char* name, const char* doc, std::initializer_list<Op> ops) {
  return define_contract(m, name, doc, py::make_tuple(py::module_::import("abc").attr("ABC")), ops);
}

// A structural contract: any object that has the operations passes isinstance(), whatever its class.
inline py::object define_protocol(py::module_& m, const char* name, const char* doc, std::initializer_list<Op> ops) {
  py::module_ typing = py::module_::import("typing");
  py::object cls = define_contract(m, name, doc, py::make_tuple(typing.attr("Protocol")), ops);
  cls = typing.attr("runtime_checkable")(cls);
  m.attr(name) = cls;
  return cls;
}

}  // namespace sorvex::domain
