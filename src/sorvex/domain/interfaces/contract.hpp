// The contracts of the domain layer: abstract classes and run-time checkable Protocols made from the
// operation tables of operations.hpp. Their operations declare their parameters like a `def` (names,
// defaults, **kwargs), so calls and inspect.signature behave as on any implementation. The operations
// themselves do nothing: a synchronous one returns None, an asynchronous one returns a coroutine that
// completes with None.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

#include "runtime/coroutine.hpp"
#include "runtime/records.hpp"
#include "sorvex/domain/interfaces/operations.hpp"

namespace sorvex::domain {

using contracts::OpView;

// The parameter list of an operation: the receiver, then the table's parameters.
inline rt::Parameters parameters_of(const OpView& op) {
  rt::Parameters p;
  p.names.emplace_back("self");
  p.defaults.emplace_back();
  for (std::size_t i = 0; i < op.count; ++i) {
    p.names.emplace_back(op.params[i].name);
    p.defaults.push_back(op.params[i].default_value());
  }
  p.positional = p.names.size();
  p.var_keyword = op.flags.var_keyword;
  return p;
}

inline py::object make_operation(const OpView& op) {
  rt::MethodBody body;
  if (op.flags.is_async) {
    body = [qualname = std::string(op.contract) + "." + op.name](PyObject* const*) {
      return rt::ready_coroutine(py::none(), qualname.c_str());
    };
  } else {
    body = [](PyObject* const*) { return py::object(py::none()); };
  }
  py::object fn = rt::make_method(op.name, parameters_of(op), std::move(body));
  if (op.doc != nullptr) fn.attr("__doc__") = op.doc;
  if (op.flags.abstract) fn.attr("__isabstractmethod__") = true;
  return fn;
}

// A contract class `name` of module `m` with the given bases (such as (ABC,) or (ABC, Generic[S])).
inline py::object define_contract(py::module_& m, const char* name, const char* doc, py::tuple bases,
                                  std::initializer_list<OpView> ops) {
  py::dict ns;
  for (const OpView& op : ops) ns[op.name] = make_operation(op);
  return rt::define_class(m, name, doc, ns, std::move(bases));
}

// An abstract contract class whose only base is abc.ABC.
inline py::object define_abstract(py::module_& m, const contracts::Contract& c, std::initializer_list<OpView> ops) {
  return define_contract(m, c.name, c.doc, py::make_tuple(py::module_::import("abc").attr("ABC")), ops);
}

// A structural contract: any object that has the operations passes isinstance(), whatever its class.
inline py::object define_protocol(py::module_& m, const contracts::Contract& c, std::initializer_list<OpView> ops) {
  py::module_ typing = py::module_::import("typing");
  py::object cls = define_contract(m, c.name, c.doc, py::make_tuple(typing.attr("Protocol")), ops);
  cls = typing.attr("runtime_checkable")(cls);
  m.attr(c.name) = cls;
  return cls;
}

}  // namespace sorvex::domain
