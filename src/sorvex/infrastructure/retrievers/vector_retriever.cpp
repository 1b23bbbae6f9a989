// sorvex.infrastructure.retrievers.vector_retriever: VectorRetriever, dense retrieval over one embedder
// and one vector store.
#include "runtime/fields.hpp"
#include "sorvex/infrastructure/adapter.hpp"

namespace kit = sorvex::kit;
namespace rt = sorvex::rt;
namespace contracts = sorvex::contracts;

namespace {
namespace SORVEX_UNIT {

// Answers a query in two awaited steps: the embedder turns the text into a vector, then the store
// searches with it. Each step yields an Ok or Err result, and the first Err ends the call,
// reworded as a retrieval error.
constexpr const char* kRetrieverDoc =
    "Retrieves chunks via dense vector search.\n"
    "SRP: embed query + similarity search. Does NOT rerank.\n"
    "Pattern: Facade over embedder + vector store.";


// Err(RetrievalError(prefix + str(inner error))).
py::object retrieval_err(const char* prefix, const py::object& result) {
  py::object message = py::str(prefix) + py::str(SORVEX_ATTR(result, "error"));
  // Only the text of the inner error survives; its type and fields are not carried over.
  return rt::make_err(contracts::family_class(contracts::Family::retrieval)(message));
}

// store.asimilarity_search(embedding=..., top_k=..., metadata_filter=...)
py::object search(const py::object& store, const py::object& vector, const py::object& top_k,
                  const py::object& filter) {
  return contracts::call<contracts::vector_store::asimilarity_search>(store, vector, top_k, filter);
}

// embedder.embed_query(text)
py::object embed(const py::object& embedder, const py::object& text) {
  return contracts::call_positional<contracts::embedder::embed_query>(embedder, text);
}

rt::Task<py::object> aretrieve(py::object self, py::object query, py::object top_k, py::object filter) {
  rt::Held<> embedder = SORVEX_ATTR(self, "_embedder");
  // Both collaborators are read before the first await, so replacing self's attributes during
  // embedding does not affect this call.
  rt::Held<> store = SORVEX_ATTR(self, "_store");
  rt::Held<> embedded = co_await rt::await_py(embed(embedder, query));
  // The store is not called after a failed embedding; an inner error reading "timeout" becomes
  // "Embedding failed: timeout".
  if (rt::is_err(embedded)) co_return retrieval_err("Embedding failed: ", embedded);
  py::object searching = search(store, SORVEX_ATTR(embedded, "value"), top_k, filter);
  rt::Held<> found = co_await rt::await_py(std::move(searching));
  if (rt::is_err(found)) co_return retrieval_err("Vector search failed: ", found);
  // The store's value is passed on as it is, with no reordering, score change or check for
  // emptiness.
  co_return rt::make_ok(SORVEX_ATTR(found, "value"));
}

}  // namespace SORVEX_UNIT
}  // namespace

SORVEX_MODULE(infrastructure_retrievers_vector_retriever, m) {
  kit::Adapter(m, kit::adapters::VectorRetriever, kRetrieverDoc)
      .init(
          [](py::object self, py::object embedder, py::object store) {
            // These attribute names must match the ones aretrieve reads on each call.
            self.attr("_embedder") = embedder;
            self.attr("_store") = store;
          },
          py::arg("embedder"), py::arg("store"))
      .task<contracts::retriever::aretrieve>(aretrieve)
      .define();
}
