// sorvex.infrastructure.retrievers.vector_retriever: VectorRetriever, dense retrieval over one embedder
// and one vector store.
#include "runtime/coroutine.hpp"
#include "runtime/errors.hpp"
#include "runtime/modules.hpp"
#include "runtime/records.hpp"

namespace rt = sorvex::rt;

namespace {

constexpr const char* kRetrieverDoc =
    "Retrieves chunks via dense vector search.\n"
    "SRP: embed query + similarity search. Does NOT rerank.\n"
    "Pattern: Facade over embedder + vector store.";


// Err(RetrievalError(prefix + str(inner error))).
py::object retrieval_err(const char* prefix, const py::object& result) {
  py::object message = py::str(prefix) + py::str(result.attr(SORVEX_STR("error")));
  return rt::make_err(SORVEX_CACHED_ATTR("sorvex.shared.errors", "RetrievalError")(message));
}

// store.asimilarity_search(embedding=..., top_k=..., metadata_filter=...)
py::object search(const py::object& store, const py::object& vector, const py::object& top_k,
                  const py::object& filter) {
  return rt::call_method(store, SORVEX_STR("asimilarity_search"), {vector, top_k, filter},
                         SORVEX_KWNAMES("embedding", "top_k", "metadata_filter"));
}

// embedder.embed_query(text)
py::object embed(const py::object& embedder, const py::object& text) {
  return rt::call_method(embedder, SORVEX_STR("embed_query"), {text});
}

rt::Task<py::object> aretrieve(py::object self, py::object query, py::object top_k, py::object filter) {
  py::object embedder = self.attr(SORVEX_STR("_embedder"));
  py::object store = self.attr(SORVEX_STR("_store"));
  py::object embedded = co_await rt::await_py(embed(embedder, query));
  if (rt::is_err(embedded)) co_return retrieval_err("Embedding failed: ", embedded);
  py::object found = co_await rt::await_py(search(store, embedded.attr(SORVEX_STR("value")), top_k, filter));
  if (rt::is_err(found)) co_return retrieval_err("Vector search failed: ", found);
  co_return rt::make_ok(found.attr(SORVEX_STR("value")));
}

}  // namespace

SORVEX_MODULE(infrastructure_retrievers_vector_retriever, m) {
  py::object base = py::module_::import("sorvex.domain.interfaces.retriever").attr("BaseRetriever");
  py::dict ns;
  ns["__init__"] = rt::method(
      "__init__",
      [](py::object self, py::object embedder, py::object store) {
        self.attr("_embedder") = embedder;
        self.attr("_store") = store;
      },
      py::arg("embedder"), py::arg("store"));
  ns["aretrieve"] = rt::method(
      "aretrieve",
      [](py::object self, py::object query, py::object top_k, py::object metadata_filter) {
        return rt::to_coroutine(aretrieve(std::move(self), std::move(query), std::move(top_k), std::move(metadata_filter)),
                                "VectorRetriever.aretrieve");
      },
      py::arg("query"), py::arg("top_k") = 20, py::arg("metadata_filter") = py::none());
  rt::define_class(m, "VectorRetriever", kRetrieverDoc, ns, py::make_tuple(base));
}
