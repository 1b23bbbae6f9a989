// sorvex.application.stages.retriever: RetrieverStage fills the run state's chunks from a retriever.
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

// Asks the retriever in _retriever for chunks matching the query and stores them in state.chunks.
// start_retrieval collects the query text, top_k and metadata filter from the state, run awaits
// the call, and apply stores the value or records a warning. RerankerStage and GeneratorStage read
// those chunks, so this stage has to run before them.
constexpr const char* kDoc =
    "Graph node: retrieve the chunks for the query into state.chunks.\n"
    "SRP: retrieval only. Does NOT rerank, generate or look up prompts.\n"
    "Pattern: Adapter (BaseRetriever as a graph node).";

// retriever.aretrieve(query=..., top_k=..., metadata_filter=...)
py::object start_retrieval(py::handle retriever, py::handle state) {
  py::object text = SORVEX_ATTR(SORVEX_ATTR(SORVEX_ATTR(state, "query_context"), "query"), "text");
  py::object top_k = SORVEX_ATTR(SORVEX_ATTR(SORVEX_ATTR(state, "agent_config"), "retrieval"), "top_k");
  // Passed on without a check, so the retriever has to accept whatever the state holds, None
  // included.
  py::object filter = SORVEX_ATTR(state, "metadata_filter");
  return contracts::call<contracts::retriever::aretrieve>(retriever, text, top_k, filter);
}

void apply(py::handle state, py::handle result) {
  if (stages::is_err(result)) {
    stages::warn_err(state, SORVEX_STR("Retrieval failed: "), result, SORVEX_STR("RetrieverStage"));
    // A failure also clears the chunks, so none from an earlier retrieval are taken for matches.
    // RerankerStage then returns early, and GeneratorStage builds its message with an empty
    // context.
    state.attr(SORVEX_STR("chunks")) = py::list();
  } else if (stages::is_ok(result)) {
    state.attr(SORVEX_STR("chunks")) = SORVEX_ATTR(result, "value");
  }
}

rt::Task<py::object> run(py::object self, py::object state) {
  py::object retrieving = start_retrieval(SORVEX_ATTR(self, "_retriever"), state);
  // Only an Err result becomes a warning; an exception raised while awaiting leaves run before
  // apply is reached.
  rt::Held<> result = co_await rt::await_py(std::move(retrieving));
  apply(state, result);
  co_return state;
}

}  // namespace SORVEX_UNIT
}  // namespace

SORVEX_MODULE(application_stages_retriever, m) {
  py::dict ns;
  ns["__init__"] = rt::method(
      "__init__", [](py::object self, py::object retriever) { self.attr("_retriever") = retriever; },
      py::arg("retriever"));
  ns["run"] = rt::method(
      "run",
      [](py::object self, py::object state) {
        return rt::to_coroutine(run(std::move(self), std::move(state)), "RetrieverStage.run");
      },
      py::arg("state"));
  ns["run"].attr("__doc__") =
      "Fill state.chunks from the retriever (a failure becomes a warning); returns the same state.";
  rt::define_class(m, "RetrieverStage", kDoc, ns, stages::stage_bases());
}
