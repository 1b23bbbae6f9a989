// sorvex.application.stages.parallel: ParallelStage runs several sub-agents on the run's query at once.
#include "runtime/coroutine.hpp"
#include "runtime/errors.hpp"
#include "runtime/modules.hpp"
#include "runtime/records.hpp"
#include "sorvex/application/stages/stage.hpp"

namespace rt = sorvex::rt;
namespace stages = sorvex::stages;

namespace {
namespace SORVEX_UNIT {

// Creates one _run_agent coroutine for each entry of _agents, hands them all to asyncio.gather and
// stores the resulting list in state.parallel_results. Each coroutine passes the query from
// state.query_context to its agent and turns an ordinary failure into a value, so one failing
// agent does not stop the others. The list follows the order of _agents, not the order in which
// they finish.
constexpr const char* kDoc =
    "Graph node: fan the query out to several agents concurrently; their outcomes go to state.parallel_results.\n"
    "SRP: concurrent fan-out only. Does NOT merge (see AggregatorStage).\n"
    "A failing agent's error object becomes its entry. Pattern: Composite.";

// asyncio.gather(*(self._run_agent(agent, state) for agent in self._agents), return_exceptions=True)
py::object gather_agents(py::handle self, py::handle state) {
  py::list pending;
  try {
    // If the call for the third agent throws, the two coroutines already in pending are closed
    // before the error goes on.
    for (py::handle agent : self.attr("_agents")) pending.append(self.attr("_run_agent")(agent, state));
  } catch (...) {
    for (py::handle coroutine : pending) coroutine.attr("close")();  // never started: nothing to wait for
    throw;
  }
  py::dict options;
  // A second net behind the catch in run_agent: a CancelledError that leaves one agent's coroutine
  // becomes a list entry instead of being raised from gather.
  options["return_exceptions"] = true;
  PyObject* r = PyObject_Call(SORVEX_CACHED_ATTR("asyncio", "gather").ptr(), py::tuple(pending).ptr(), options.ptr());
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

rt::Task<py::object> run(py::object self, py::object state) {
  rt::Held<> outcomes = co_await rt::await_py(gather_agents(self, state));
  state.attr("parallel_results") = outcomes;  // gather's list is new: earlier results are replaced
  co_return state;
}

py::object start_agent(py::handle agent, py::handle state) {
  return agent.attr("ainvoke")(state.attr("query_context").attr("query"));
}

// The agent's result, or the ordinary error it failed with; cancellation passes.
rt::Task<py::object> run_agent(py::object agent, py::object state) {
  rt::Held<> outcome;
  try {
    // start_agent is called inside the try, so an ainvoke that raises before it returns an
    // awaitable is treated like one that fails while awaited.
    outcome = co_await rt::await_py(start_agent(agent, state));
  } catch (py::error_already_set& e) {
    if (!rt::is_ordinary(e.value())) throw;
    outcome = py::reinterpret_borrow<py::object>(e.value());
  }
  co_return outcome;
}

}  // namespace SORVEX_UNIT
}  // namespace

SORVEX_MODULE(application_stages_parallel, m) {
  py::dict ns;
  ns["__init__"] = rt::method(
      "__init__", [](py::object self, py::object agents) { self.attr("_agents") = agents; }, py::arg("agents"));
  ns["run"] = rt::method(
      "run",
      [](py::object self, py::object state) {
        return rt::to_coroutine(run(std::move(self), std::move(state)), "ParallelStage.run");
      },
      py::arg("state"));
  ns["_run_agent"] = rt::method(
      "_run_agent",
      [](py::object self, py::object agent, py::object state) {
        (void)self;
        return rt::to_coroutine(run_agent(std::move(agent), std::move(state)), "ParallelStage._run_agent");
      },
      py::arg("agent"), py::arg("state"));
  ns["run"].attr("__doc__") =
      "Ask every sub-agent at once and store their outcomes in state.parallel_results; returns the same state.";
  rt::define_class(m, "ParallelStage", kDoc, ns, stages::stage_bases());
}
