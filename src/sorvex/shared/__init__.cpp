// sorvex.shared: the shared kernel's public names, gathered from its modules.
#include "runtime/modules.hpp"

namespace {
namespace SORVEX_UNIT {

// Each name in these arrays must exist in the module it is taken from: a missing attribute throws
// and fails the import of the whole package.
constexpr const char* kErrors[] = {
    "SorvexError",   "ConfigError",      "GraphConfigError", "GraphError",    "GraphRecursionError",
    "PipelineError", "RetrievalError",   "GenerationError",  "EmbeddingError", "VectorStoreError",
    "RerankError",   "ChunkingError",    "PromptError",      "RouterError",   "CheckpointError",
    "RegistryError",
};
constexpr const char* kEvents[] = {
    "PipelineEventBus",  "NodeStarted",         "NodeCompleted",       "StageStarted",
    "StageCompleted",    "ConditionalRouteSelected", "GraphCompleted", "CheckpointSaveFailedWarning",
    "LLMFallbackEvent",  "RetrievalCompleted",  "RerankCompleted",     "GenerationCompleted",
    "PipelineWarning",
};
constexpr const char* kResult[] = {"Ok", "Err", "Result"};
constexpr const char* kRegistry[] = {"TypedRegistry", "AdapterRegistry"};

}  // namespace SORVEX_UNIT
}  // namespace

SORVEX_MODULE(shared, m) {
  py::list all;
  // Generic over names because the arrays differ in length. It binds the very object of the source
  // module, so an except clause on sorvex.shared.RouterError also catches what
  // sorvex.shared.errors.RouterError raises.
  auto take = [&](const char* module, const auto& names) {
    py::module_ source = py::module_::import(module);
    for (const char* name : names) {
      m.attr(name) = source.attr(name);
      all.append(name);
    }
  };
  // Load order matters to nothing here but is kept stable: errors, events, result, registry.
  py::module_::import("sorvex.shared.errors");
  py::module_::import("sorvex.shared.events");
  py::module_::import("sorvex.shared.result");
  py::module_::import("sorvex.shared.registry");
  take("sorvex.shared.errors", kErrors);
  take("sorvex.shared.events", kEvents);
  take("sorvex.shared.result", kResult);
  take("sorvex.shared.registry", kRegistry);
  // The list follows the order of the take calls, error names first and AdapterRegistry last, and
  // holds exactly the names bound above.
  m.attr("__all__") = all;
}
