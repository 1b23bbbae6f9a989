// sorvex.application.graph: the state graph engine's public names.
#include "runtime/modules.hpp"

// Imports the graph submodules and then gathers their public classes, reducers and constants onto
// the package module, so callers can take them from one place. The imports come first, which also
// loads every submodule before any name is looked up.
SORVEX_MODULE(application_graph, m) {
  // Load order: builder, channels, compiled, edges, node, state.
  for (const char* module : {"builder", "channels", "compiled", "edges", "node", "state"}) {
    py::module_::import(("sorvex.application.graph." + std::string(module)).c_str());
  }
  // START and END are taken from the node module, although the builder module sets attributes with
  // the same names.
  sorvex::rt::gather(m, {{"sorvex.application.graph.builder", {"GraphBuilder"}},
                         {"sorvex.application.graph.compiled", {"CompiledGraph"}},
                         {"sorvex.application.graph.channels",
                          {"overwrite", "append", "extend", "merge_dict", "add_messages"}},
                         {"sorvex.application.graph.edges", {"Edge", "ConditionalEdge"}},
                         {"sorvex.application.graph.node", {"node", "START", "END"}},
                         {"sorvex.application.graph.state", {"RAGState", "IndexingContext", "merge_state"}}});
}
