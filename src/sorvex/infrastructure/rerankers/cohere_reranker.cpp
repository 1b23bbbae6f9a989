// sorvex.infrastructure.rerankers.cohere_reranker: CohereReranker, one request to Cohere's rerank service
// per call through the client library's asynchronous v2 client, built once, sending through the running loop's pool
// (sorvex/infrastructure/clients.hpp); the hits come back as copies of the chunks
// carrying the service's scores, in the service's order, minus those below the threshold. Registered as
// "cohere" in the reranker registry when the module loads.
#include <string>
#include <utility>

#include "runtime/coroutine.hpp"
#include "runtime/errors.hpp"
#include "runtime/fields.hpp"
#include "runtime/modules.hpp"
#include "runtime/records.hpp"
#include "sorvex/infrastructure/adapter.hpp"
#include "sorvex/infrastructure/clients.hpp"

namespace rt = sorvex::rt;
namespace kit = sorvex::kit;
namespace reranker = sorvex::contracts::reranker;

namespace {
namespace SORVEX_UNIT {

constexpr const char* kRerankerDoc = "Reranker using Cohere's rerank API. Pattern: Adapter.";

py::handle rerank_error() { return SORVEX_CACHED_ATTR("sorvex.shared.errors", "RerankError"); }

// Further keywords (the configuration reader passes its own) are accepted and ignored.
void init(py::object self, py::object model, py::object api_key, py::kwargs) {
  py::object client_type = kit::client_library(kit::adapters::CohereReranker).attr("AsyncClientV2");
  self.attr("_client") = kit::cohere_client(client_type, api_key);
  self.attr("_model") = rt::given(model) ? model : py::object(self.attr("DEFAULT_MODEL"));
}

// The chunk a hit names: a position inside the list, or an IndexError (negative positions included).
py::object chunk_at(const py::tuple& chunks, py::handle index) {
  py::object position = py::reinterpret_steal<py::object>(PyNumber_Index(index.ptr()));
  if (!position) throw py::error_already_set();
  Py_ssize_t i = PyNumber_AsSsize_t(position.ptr(), nullptr);
  if (i == -1 && PyErr_Occurred()) PyErr_Clear();
  Py_ssize_t n = PyTuple_GET_SIZE(chunks.ptr());
  if (i < 0 || i >= n) {
    throw py::index_error("rerank hit index " + py::repr(position).cast<std::string>() + " is outside the " +
                          std::to_string(n) + " chunks sent");
  }
  return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(chunks.ptr(), i));
}

// The helpers below keep the interned-name macros out of the coroutine body: GCC rejects a string literal
// inside a lambda inside a coroutine ("array used as initializer").

// client.rerank(query=..., documents=[chunk.content ...], model=_model, top_n=...)
py::object start_request(const py::object& self, const py::object& query, const py::tuple& chunks,
                         const py::object& top_n) {
  py::list documents;
  for (py::handle chunk : chunks) documents.append(SORVEX_ATTR(chunk, "content"));
  py::object client = SORVEX_ATTR(self, "_client");
  py::object model = SORVEX_ATTR(self, "_model");
  return rt::call_method(client, SORVEX_STR("rerank"), {query, documents, model, top_n},
                         SORVEX_KWNAMES("query", "documents", "model", "top_n"));
}

// Copies of the named chunks with the service's scores, in the service's order, at or above the threshold.
py::object kept_hits(const py::object& response, const py::tuple& chunks, const py::object& threshold) {
  py::list kept;
  for (py::handle hit : SORVEX_ATTR(response, "results")) {
    py::object score = SORVEX_ATTR(hit, "relevance_score");
    int passes = PyObject_RichCompareBool(score.ptr(), threshold.ptr(), Py_GE);
    if (passes < 0) throw py::error_already_set();
    if (passes == 0) continue;
    py::object chunk = chunk_at(chunks, SORVEX_ATTR(hit, "index"));
    kept.append(rt::call_method(chunk, SORVEX_STR("with_score"), {score}));
  }
  return kept;
}

rt::Task<py::object> arerank(py::object self, py::object query, py::object chunks, py::object top_n,
                             py::object threshold) {
  rt::Held<> result;
  rt::Held<> failure;
  try {
    // The caller's list is read once; the hits index this snapshot.
    rt::Held<py::tuple> snapshot = py::reinterpret_steal<py::tuple>(PySequence_Tuple(chunks.ptr()));
    if (!snapshot) throw py::error_already_set();
    rt::Held<> response = co_await rt::await_py(start_request(self, query, snapshot, top_n));
    result = rt::make_ok(kept_hits(response, snapshot, threshold));
  } catch (...) {
    failure = rt::exception_from_current();
  }
  if (failure) co_return rt::err_from(failure, rerank_error());
  co_return result;
}

}  // namespace SORVEX_UNIT
}  // namespace

SORVEX_MODULE(infrastructure_rerankers_cohere_reranker, m) {
  kit::Adapter(m, kit::adapters::CohereReranker, kRerankerDoc)
      .constant("DEFAULT_MODEL", py::str("rerank-english-v3.0"))
      .init(init, py::arg("model") = py::str(""), py::arg("api_key") = py::str(""))
      .refuse_pickling()
      .task<reranker::arerank>(arerank)
      .define();
}
