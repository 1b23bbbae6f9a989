// sorvex.application.pipeline.builder: PipelineBuilder chains stages into a sequential graph.
#include <string>

#include "runtime/errors.hpp"
#include "runtime/lookup.hpp"
#include "runtime/modules.hpp"
#include "runtime/records.hpp"
#include "sorvex/application/stages/stage.hpp"

namespace rt = sorvex::rt;
namespace stages = sorvex::stages;

namespace {
namespace SORVEX_UNIT {

constexpr const char* kDoc =
    "Chains stages into a sequential graph: START \u2192 first \u2192 \u2026 \u2192 last \u2192 END.\n"
    "SRP: linear graph assembly. Structural checks are the GraphBuilder's.\n"
    "Pattern: Builder. For branches and loops use GraphBuilder directly.";

py::object add_stage(py::object self, py::object stage, py::object name) {
  py::object label = stages::truthy(name) ? name : py::type::of(stage).attr("__name__");
  self.attr("_stages").attr("append")(py::make_tuple(label, stage));
  return self;
}

py::object retrieval_preset(py::object self, py::object retriever, py::object reranker, py::object config) {
  (void)config;  // accepted and not used: each stage carries its own settings
  self.attr("add_stage")(retriever, "RetrieverStage");
  if (!reranker.is_none()) self.attr("add_stage")(reranker, "RerankerStage");
  return self;
}

// A label used twice names one node (the stage added last under it), and the graph keeps each node's last
// plain edge: callers who reuse a label get the graph builder's rules, unchanged.
py::object build(py::object self, py::object checkpointer, py::object max_steps, py::object event_bus) {
  py::object builder = py::module_::import("sorvex.application.graph.builder").attr("GraphBuilder")();
  // A tuple of the entries: walking a list holds a pointer into its storage, and the calls below run Python
  // code (a label's __hash__ and __eq__) that could change a list still reachable through `_stages`.
  py::tuple entries = rt::snapshot(self.attr("_stages").attr("copy")());
  for (py::handle entry : entries) {
    builder.attr("add_node")(entry[py::int_(0)], entry[py::int_(1)]);
  }
  if (py::len(entries) > 0) {
    py::object previous = py::str("__start__");
    for (py::handle entry : entries) {
      py::object label = entry[py::int_(0)];
      builder.attr("add_edge")(previous, label);
      previous = label;
    }
    builder.attr("add_edge")(previous, "__end__");
  }
  return builder.attr("compile")(py::arg("checkpointer") = checkpointer, py::arg("max_steps") = max_steps,
                                 py::arg("event_bus") = event_bus);
}

}  // namespace SORVEX_UNIT
}  // namespace

SORVEX_MODULE(application_pipeline_builder, m) {
  py::dict ns;
  ns["__init__"] = rt::method("__init__", [](py::object self) { self.attr("_stages") = py::list(); });
  ns["add_stage"] = rt::method("add_stage", &add_stage, py::arg("stage"), py::arg("name") = py::none());
  ns["retrieval_preset"] = rt::method("retrieval_preset", &retrieval_preset, py::arg("retriever"),
                                      py::arg("reranker") = py::none(), py::arg("config") = py::none());
  ns["build"] = rt::method("build", &build, py::arg("checkpointer") = py::none(), py::arg("max_steps") = 200,
                           py::arg("event_bus") = py::none());
  ns["add_stage"].attr("__doc__") = "Append stage under name (default: its class name); returns the builder.";
  ns["retrieval_preset"].attr("__doc__") =
      "Append the retriever stage and, when given, the reranker stage; returns the builder.";
  ns["build"].attr("__doc__") =
      "Return the stages chained from START to END as a CompiledGraph (200 steps unless told otherwise).";
  rt::define_class(m, "PipelineBuilder", kDoc, ns);
}
