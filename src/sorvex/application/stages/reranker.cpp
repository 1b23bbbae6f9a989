// sorvex.application.stages.reranker: RerankerStage keeps the chunks a reranker returns and their scores.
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

// Sends state.chunks and the query text to the reranker in _reranker and replaces the chunks with
// those it returns. start_rerank picks the limits and makes the call, run awaits it, and apply
// either writes chunks and reranker_scores or adds a warning. The chunks must already be in the
// state, so this stage belongs after retrieval.
constexpr const char* kDoc =
    "Graph node: rerank state.chunks and record each kept chunk's score under its id.\n"
    "SRP: reranking only. Does NOT retrieve or generate.\n"
    "Its own RerankerConfig, when given, replaces the agent's top_n and score_threshold for this stage.\n"
    "Pattern: Adapter (BaseReranker as a graph node).";

// reranker.arerank(query=..., chunks=..., top_n=..., score_threshold=...)
py::object start_rerank(py::handle self, py::handle state) {
  // The agent's retrieval configuration is read on every run, also when the stage has its own limits.
  py::object retrieval = SORVEX_ATTR(SORVEX_ATTR(state, "agent_config"), "retrieval");
  py::object config = SORVEX_ATTR(self, "_config");
  // The choice is all or nothing. With an agent top_n of 5 and a stage config whose top_n is 3,
  // the reranker gets 3 together with the config's own score_threshold, never a mix of the two
  // sources.
  py::object limits = config.is_none() ? retrieval : config;
  py::object reranker = SORVEX_ATTR(self, "_reranker");
  py::object text = SORVEX_ATTR(SORVEX_ATTR(SORVEX_ATTR(state, "query_context"), "query"), "text");
  py::object chunks = SORVEX_ATTR(state, "chunks");
  py::object top_n = SORVEX_ATTR(limits, "top_n");
  py::object threshold = SORVEX_ATTR(limits, "score_threshold");
  // This stage does not apply the limits itself: the reranker has to honour them, since apply
  // stores whatever comes back.
  return contracts::call<contracts::reranker::arerank>(reranker, text, chunks, top_n, threshold);
}

void apply(py::handle state, py::handle result) {
  // On an Err the chunks stay as they were, so generation can still use the retrieved ones.
  if (stages::is_err(result)) {
    stages::warn_err(state, SORVEX_STR("Reranking failed: "), result, SORVEX_STR("RerankerStage"));
  } else if (stages::is_ok(result)) {
    py::object chunks = SORVEX_ATTR(result, "value");
    state.attr(SORVEX_STR("chunks")) = chunks;
    py::dict scores;  // a later chunk with the same id wins
    // The value is stored in the state and then walked here, so it has to be a collection that can
    // be read repeatedly; a one-shot iterator would be left used up.
    for (py::handle chunk : chunks) {
      py::object id = SORVEX_ATTR(chunk, "id");
      py::object score = SORVEX_ATTR(chunk, "score");
      if (PyDict_SetItem(scores.ptr(), id.ptr(), score.ptr()) < 0) throw py::error_already_set();
    }
    state.attr(SORVEX_STR("reranker_scores")) = scores;
  }
}

rt::Task<py::object> run(py::object self, py::object state) {
  // Without chunks the reranker is not called, and reranker_scores keeps whatever it held before.
  if (!stages::truthy(SORVEX_ATTR(state, "chunks"))) co_return state;
  rt::Held<> result = co_await rt::await_py(start_rerank(self, state));
  apply(state, result);
  co_return state;
}

}  // namespace SORVEX_UNIT
}  // namespace

SORVEX_MODULE(application_stages_reranker, m) {
  m.attr("RerankerConfig") = py::module_::import("sorvex.domain.entities.reranker_config").attr("RerankerConfig");
  py::dict ns;
  ns["__init__"] = rt::method(
      "__init__",
      [](py::object self, py::object reranker, py::object config) {
        self.attr("_reranker") = reranker;
        self.attr("_config") = config;
      },
      py::arg("reranker"), py::arg("config") = py::none());
  ns["run"] = rt::method(
      "run",
      [](py::object self, py::object state) {
        return rt::to_coroutine(run(std::move(self), std::move(state)), "RerankerStage.run");
      },
      py::arg("state"));
  ns["run"].attr("__doc__") =
      "Rerank state.chunks and record their scores (a failure becomes a warning); returns the same state.";
  rt::define_class(m, "RerankerStage", kDoc, ns, stages::stage_bases());
}
