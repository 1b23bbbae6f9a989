// sorvex.application.reranker_helper: `rerank`, reranking chunks or plain texts without a graph.
#include "core/uuid.hpp"
#include "runtime/coroutine.hpp"
#include "runtime/modules.hpp"
#include "runtime/records.hpp"
#include "sorvex/application/stages/stage.hpp"
#include "sorvex/domain/interfaces/operations.hpp"

namespace rt = sorvex::rt;

namespace {
namespace SORVEX_UNIT {

// Texts become chunks of their own with fresh ids; a list of chunks (or an empty one) is passed as is.
// The first element alone decides.
py::object as_chunks(py::object inputs) {
  // The length is tested first because reading element 0 of an empty list would raise. The input
  // must support len and indexing, so a generator does not work here.
  if (py::len(inputs) == 0 || !PyUnicode_Check(py::object(inputs[py::int_(0)]).ptr())) return inputs;
  py::handle chunk = SORVEX_CACHED_ATTR("sorvex.domain.entities.chunk", "Chunk");
  py::list chunks;
  for (py::handle text : inputs) {
    // Each text gets an id of its own, so two equal texts stay two separate chunks in the
    // reranker's input and can be told apart afterwards.
    chunks.append(chunk(py::arg("id") = sorvex::core::uuid4(), py::arg("content") = text,
                        py::arg("document_id") = "inline"));
  }
  return chunks;
}

py::object start_rerank(py::handle query, py::object inputs, py::handle reranker, py::object config) {
  // The default configuration is built only when config is None. A given one is not checked for
  // its type; it only needs the attributes top_n and score_threshold.
  py::object limits = config.is_none()
                          ? py::reinterpret_borrow<py::object>(
                                SORVEX_CACHED_ATTR("sorvex.domain.entities.reranker_config", "RerankerConfig"))()
                          : config;
  // The awaitable is returned as it is, and rerank does the waiting.
  return sorvex::contracts::call<sorvex::contracts::reranker::arerank>(
      reranker, query, as_chunks(std::move(inputs)), limits.attr("top_n"), limits.attr("score_threshold"));
}

// The parameters are taken by value because start_rerank receives the query and the reranker as
// plain handles, which own nothing. The coroutine's frame keeps both alive until the await is
// over.
rt::Task<py::object> rerank(py::object query, py::object inputs, py::object reranker, py::object config) {
  co_return co_await rt::await_py(start_rerank(query, std::move(inputs), reranker, std::move(config)));
}

}  // namespace SORVEX_UNIT
}  // namespace

SORVEX_MODULE(application_reranker_helper, m) {
  rt::def(
      m, "rerank",
      [](py::object query, py::object inputs, py::object reranker, py::object config) {
        return rt::to_coroutine(rerank(std::move(query), std::move(inputs), std::move(reranker), std::move(config)),
                                "rerank");
      },
      "Rerank chunks, or plain texts (wrapped as chunks with document_id \"inline\"), against query.\n"
      "Returns the reranker's Result unchanged; config defaults to RerankerConfig().",
      py::arg("query"), py::arg("inputs"), py::arg("reranker"), py::arg("config") = py::none());
}
