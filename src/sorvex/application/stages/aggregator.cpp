// sorvex.application.stages.aggregator: AggregatorStage merges the sub-agents' outcomes into the answer.
#include "runtime/coroutine.hpp"
#include "runtime/modules.hpp"
#include "runtime/records.hpp"
#include "sorvex/application/stages/stage.hpp"
#include "sorvex/domain/interfaces/contract.hpp"
#include "sorvex/domain/interfaces/operations.hpp"

namespace contracts = sorvex::contracts;

namespace rt = sorvex::rt;
namespace stages = sorvex::stages;

namespace {
namespace SORVEX_UNIT {

// Turns the list in state.parallel_results into state.answer by calling merge on the object held
// in _merger. The module body defines the merger contract and DefaultMerger before the stage,
// because the stage's constructor captures that class and creates an instance when no merger is
// passed. run changes the state it receives and returns the same object, so parallel_results has
// to be filled before this stage runs.
constexpr const char* kDoc =
    "Graph node: merge state.parallel_results into state.answer with a merger (DefaultMerger unless given).\n"
    "SRP: aggregation only. Does NOT run agents. Pattern: Strategy (the merger).";

// The text outputs of the successful responses, separated by blank lines.
py::object default_merge(py::object self, py::object results) {
  (void)self;
  py::handle response = SORVEX_CACHED_ATTR("sorvex.domain.entities.response", "AgentResponse");
  py::list texts;
  for (py::handle outcome : results) {
    // Entries of other types, such as the exception objects ParallelStage stores for failed
    // agents, add nothing to the answer.
    if (!stages::is_instance(outcome, response)) continue;
    py::object output = outcome.attr("output");
    // Only str can go through the join below, so other outputs are left out. Outputs "a", 3 and
    // "b" give "a\n\nb"; with no texts at all the answer is an empty string.
    if (PyUnicode_Check(output.ptr())) texts.append(output);
  }
  return py::str("\n\n").attr("join")(texts);
}

// Synchronous work in coroutine form: merge is called, never awaited.
rt::Task<py::object> run(py::object self, py::object state) {
  state.attr("answer") = contracts::call_positional<contracts::merger::merge>(self.attr("_merger"), state.attr("parallel_results"));
  co_return state;
}

}  // namespace SORVEX_UNIT
}  // namespace

SORVEX_MODULE(application_stages_aggregator, m) {
  namespace merger = sorvex::contracts::merger;
  sorvex::domain::define_protocol(m, merger::contract, {merger::merge});

  py::dict merger_ns;
  merger_ns["merge"] = rt::method("merge", &default_merge, py::arg("results"));
  merger_ns["merge"].attr("__doc__") = "Return the text outputs of the successful responses joined by blank lines.";
  py::object default_merger = rt::define_class(
      m, "DefaultMerger", "Joins the text outputs of the successful responses with blank lines; skips errors.",
      merger_ns);

  py::dict ns;
  ns["__init__"] = rt::method(
      "__init__",
      [default_merger](py::object self, py::object merger) {
        // Truthiness decides, not a None check: a merger object that evaluates as false is also
        // replaced by a new DefaultMerger.
        self.attr("_merger") = stages::truthy(merger) ? merger : default_merger();
      },
      py::arg("merger") = py::none());
  ns["run"] = rt::method(
      "run",
      [](py::object self, py::object state) {
        return rt::to_coroutine(run(std::move(self), std::move(state)), "AggregatorStage.run");
      },
      py::arg("state"));
  ns["run"].attr("__doc__") = "Merge state.parallel_results into state.answer; returns the same state.";
  rt::define_class(m, "AggregatorStage", kDoc, ns, stages::stage_bases());
}
