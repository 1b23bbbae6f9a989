// sorvex.application.stages.prompt_loader: PromptLoaderStage checks that the agent's prompt exists.
#include "runtime/coroutine.hpp"
#include "runtime/fields.hpp"
#include "runtime/modules.hpp"
#include "runtime/records.hpp"
#include "sorvex/application/stages/stage.hpp"
#include "sorvex/domain/interfaces/operations.hpp"

namespace contracts = sorvex::contracts;

namespace rt = sorvex::rt;
namespace stages = sorvex::stages;

namespace {
namespace SORVEX_UNIT {

// Looks up agent_config.prompt_name in _registry and adds a warning to the state when the result
// is an Err. A template that is found is dropped again; GeneratorStage does its own lookup when it
// needs the text. A missing prompt does not raise, since run returns the same state either way.
constexpr const char* kDoc =
    "Graph node: check that the agent's prompt is in the registry; a missing prompt becomes a warning.\n"
    "SRP: prompt availability check only. Does NOT store or format the template.\n"
    "Pattern: Guard node.";

// registry.get(state.agent_config.prompt_name)
py::object lookup(py::handle self, py::handle state) {
  // The registry is a required constructor argument, and unlike GeneratorStage this stage has no
  // branch for None.
  py::object registry = SORVEX_ATTR(self, "_registry");
  py::object name = SORVEX_ATTR(SORVEX_ATTR(state, "agent_config"), "prompt_name");
  return contracts::call_positional<contracts::prompt_registry::get>(registry, name);
}

// Never suspends: the registry lookup is synchronous.
rt::Task<py::object> run(py::object self, py::object state) {
  py::object result = lookup(self, state);
  // Only an Err result becomes a warning; an exception raised by the registry leaves run uncaught.
  if (stages::is_err(result)) {
    stages::warn_err(state, SORVEX_STR("Prompt not found: "), result, SORVEX_STR("PromptLoaderStage"));
  }
  co_return state;
}

}  // namespace SORVEX_UNIT
}  // namespace

SORVEX_MODULE(application_stages_prompt_loader, m) {
  py::dict ns;
  ns["__init__"] = rt::method(
      "__init__", [](py::object self, py::object registry) { self.attr("_registry") = registry; },
      py::arg("registry"));
  ns["run"] = rt::method(
      "run",
      [](py::object self, py::object state) {
        return rt::to_coroutine(run(std::move(self), std::move(state)), "PromptLoaderStage.run");
      },
      py::arg("state"));
  ns["run"].attr("__doc__") =
      "Add a warning when the agent's system prompt is not in the registry; returns the same state.";
  rt::define_class(m, "PromptLoaderStage", kDoc, ns, stages::stage_bases());
}
