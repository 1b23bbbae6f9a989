// sorvex.application.graph.node: the reserved names START and END, and function nodes.
#include "runtime/coroutine.hpp"
#include "runtime/fields.hpp"
#include "runtime/modules.hpp"
#include "runtime/records.hpp"
#include "sorvex/application/graph/engine.hpp"
#include "sorvex/domain/interfaces/operations.hpp"

namespace contracts = sorvex::contracts;

namespace rt = sorvex::rt;

namespace sorvex::graph {

// Starts a node on a state in one of two ways and hands back the awaitable without awaiting it.
// run_node calls the stored function directly when the object's class is exactly _FunctionNode,
// and calls the `run` method for anything else, subclasses included, so an overridden `run` is
// respected. The Python `run` of _FunctionNode reaches the same `_fn` through run_function.
py::object run_node(py::handle node, py::handle state) {
  if (is_exactly(node, known_types().function_node)) {
    // A function node's run only awaits its function: call the function directly.
    py::object fn = SORVEX_ATTR(node, "_fn");
    PyObject* r = PyObject_CallOneArg(fn.ptr(), state.ptr());
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
  }
  PyObject* args[] = {node.ptr(), state.ptr()};
  // The count of 2 includes the node itself, which is passed as the first argument. The flag
  // allows the callee to change that first slot for a moment, which is harmless because args is a
  // local array.
  PyObject* r = PyObject_VectorcallMethod(contracts::name<contracts::graph::run>().ptr(), args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

}  // namespace sorvex::graph

namespace {
namespace SORVEX_UNIT {

// Both parameters are taken by value, so the coroutine's frame owns the function and the state for
// as long as the await lasts.
rt::Task<py::object> run_function(py::object fn, py::object state) { co_return co_await rt::await_py(fn(state)); }

}  // namespace SORVEX_UNIT
}  // namespace

SORVEX_MODULE(application_graph_node, m) {
  m.attr("START") = "__start__";
  m.attr("END") = "__end__";
  py::module_ typing = py::module_::import("typing");
  py::object S = rt::type_var(m, "S");
  py::object base_node = py::module_::import("sorvex.domain.interfaces.graph").attr("BaseNode");

  py::dict ns;
  ns["__init__"] = rt::method(
      "__init__",
      [](py::object self, py::object fn, py::object name) {
        self.attr("_fn") = fn;
        self.attr("__name__") = name;
      },
      py::arg("fn"), py::arg("name"));
  ns["run"] = rt::method(
      "run",
      [](py::object self, py::object state) {
        return rt::to_coroutine(run_function(self.attr("_fn"), std::move(state)), "_FunctionNode.run");
      },
      py::arg("state"));
  ns["__repr__"] = rt::method("__repr__", [](py::object self) {
    return py::str("node({})").format(py::str(self.attr("__name__")));
  });
  py::object function_node = rt::define_class(m, "_FunctionNode", nullptr, ns, py::make_tuple(base_node[S]));
  // Until this pointer is set, is_exactly answers false and run_node goes through `run`. The added
  // reference keeps the class alive for as long as the table names it.
  sorvex::graph::known_types().function_node = function_node.inc_ref().ptr();

  // The lambda keeps its own reference to the class. The decorated object must have a `__name__`;
  // a functools.partial has none and raises AttributeError here.
  rt::def(
      m, "node", [function_node](py::object fn) { return function_node(fn, fn.attr("__name__")); },
      "Decorator: turn an async function of the state into a graph node named after it.", py::arg("fn"));
}
