// sorvex.application.graph.edges: plain and conditional edges, and the Router alias.
#include "runtime/coroutine.hpp"
#include "runtime/modules.hpp"
#include "runtime/records.hpp"
#include "sorvex/application/graph/engine.hpp"
#include "sorvex/domain/interfaces/operations.hpp"

namespace contracts = sorvex::contracts;

namespace rt = sorvex::rt;

namespace sorvex::graph {

// Follows a branching edge: resolve_edge asks the edge's router for a key, awaits the answer where
// needed, and looks the key up in the edge's mapping to find the destination. The Python method
// ConditionalEdge.resolve wraps the same coroutine, so both entrances keep the same rules. Loading
// the module builds the two edge classes and records BaseRouter and ConditionalEdge in the one
// table that known_types returns. BaseRouter has to be recorded before resolve_edge runs, because
// its type check reads that pointer.
KnownTypes& known_types() {
  static KnownTypes types;
  return types;
}

rt::Task<py::object> resolve_edge(py::object edge, py::object state) {
  rt::Held<> router = edge.attr("router");
  rt::Held<> key;
  // Instances of subclasses count too, so a BaseRouter that is also callable is still asked
  // through route. The check can run Python code and gives -1 with an exception set, hence the
  // separate test for a negative result.
  int is_router = PyObject_IsInstance(router.ptr(), known_types().base_router);
  if (is_router < 0) throw py::error_already_set();
  if (is_router == 1) {
    key = co_await rt::await_py(contracts::call_positional<contracts::graph::route>(router, state));
  } else {
    // A plain function gives the key; an async function (or any function returning an awaitable) gives
    // an awaitable of it, which is awaited rather than used as the key.
    key = router(state);
    if (rt::is_awaitable(key)) key = co_await rt::await_py(std::move(key));
  }
  rt::Held<> mapping = edge.attr("mapping");
  // Membership is tested before the lookup so that an unmapped key is reported together with the
  // keys there are. With the mapping {'yes': 'a'} and the key no, the message ends in: mapping
  // only has: ['yes'].
  int found = PySequence_Contains(mapping.ptr(), key.ptr());
  if (found < 0) throw py::error_already_set();
  if (found == 0) {
    rt::Held<py::list> keys(mapping);
    std::string message = "Router returned key '" + py::str(key).cast<std::string>() +
                          "' but mapping only has: " + py::repr(keys).cast<std::string>();
    rt::throw_exception(py::reinterpret_borrow<py::object>(PyExc_KeyError)(message));
  }
  co_return mapping[key];
}

}  // namespace sorvex::graph

SORVEX_MODULE(application_graph_edges, m) {
  py::module_ typing = py::module_::import("typing");
  py::object S = rt::type_var(m, "S");
  py::object base_router = py::module_::import("sorvex.domain.interfaces.graph").attr("BaseRouter");
  m.attr("BaseRouter") = base_router;
  // The table holds a bare pointer, so the reference added here is what keeps the class alive once
  // the local is gone.
  sorvex::graph::known_types().base_router = base_router.inc_ref().ptr();

  py::object any = typing.attr("Any"), str = rt::builtin("str");
  py::object callable = typing.attr("Callable");
  m.attr("Router") = typing.attr("Union")[py::make_tuple(
      base_router[S], callable[py::make_tuple(py::make_tuple(any), str)],
      callable[py::make_tuple(py::make_tuple(any), typing.attr("Awaitable")[str])])];

  rt::define_record(m, "Edge", {{"src", str}, {"dst", str}},
                    {.doc = "A directed edge from src to dst in the graph."});
  py::dict methods;
  methods["resolve"] = rt::method(
      "resolve",
      [](py::object self, py::object state) {
        return rt::to_coroutine(sorvex::graph::resolve_edge(std::move(self), std::move(state)),
                                "ConditionalEdge.resolve");
      },
      py::arg("state"));
  methods["resolve"].attr("__doc__") =
      "Return the name of the node the router's key maps to (KeyError for an unmapped key).";
  py::object conditional = rt::define_record(
      m, "ConditionalEdge",
      {{"src", str}, {"router", m.attr("Router")}, {"mapping", typing.attr("Dict")[py::make_tuple(str, str)]}},
      {.doc = "A branching edge whose destination is determined at run-time by a router.\n"
              "SRP: holds routing metadata. Does NOT invoke nodes or traverse.",
       .methods = methods});
  sorvex::graph::known_types().conditional_edge = conditional.inc_ref().ptr();
}
