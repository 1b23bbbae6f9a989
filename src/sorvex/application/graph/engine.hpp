// What the graph modules share in C++: the direct paths the run loop takes when an object is exactly one
// of the library's own classes, and the operations behind their Python methods.
#pragma once

#include "runtime/task.hpp"

namespace sorvex::graph {

// Classes registered by their modules when they load (strong references kept for the process).
struct KnownTypes {
  PyObject* conditional_edge = nullptr;  // sorvex.application.graph.edges.ConditionalEdge
  PyObject* function_node = nullptr;     // sorvex.application.graph.node._FunctionNode
  PyObject* compiled_graph = nullptr;    // sorvex.application.graph.compiled.CompiledGraph
  PyObject* base_router = nullptr;       // sorvex.domain.interfaces.graph.BaseRouter
  // sorvex.infrastructure.checkpointers.memory.InMemoryCheckpointer: its map `_store` is read and written in
  // place by the run loop
  PyObject* memory_checkpointer = nullptr;
};
KnownTypes& known_types();

inline bool is_exactly(py::handle obj, PyObject* cls) {
  return cls != nullptr && reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())) == cls;
}

// ConditionalEdge.resolve: the destination for the router's key in the edge's mapping.
rt::Task<py::object> resolve_edge(py::object edge, py::object state);

// The awaitable a node produces for `state`: for a function node its function's result, otherwise the
// result of the node's `run`.
py::object run_node(py::handle node, py::handle state);

}  // namespace sorvex::graph
