// sorvex.domain.interfaces.vector_store: the contract of vector stores.
#include "runtime/modules.hpp"
#include "sorvex/domain/interfaces/contract.hpp"

namespace domain = sorvex::domain;

SORVEX_MODULE(domain_interfaces_vector_store, m) {
  domain::define_abstract(
      m, "VectorStoreAdapter",
      "Contract for all vector stores.\n"
      "SRP: store and retrieve dense-vector-indexed chunks. Does NOT embed or rerank.\n"
      "Pattern: Adapter.",
      {{.name = "asimilarity_search",
        .params = {{"embedding"}, {"top_k", py::int_(20)}, {"metadata_filter", py::none()}},
        .doc = "Return up to top_k chunks closest to the query embedding."},
       {.name = "aadd_chunks",
        .params = {{"chunks"}, {"embeddings"}},
        .doc = "Upsert chunks with pre-computed embeddings. Returns stored IDs."},
       {.name = "adelete", .params = {{"ids"}}, .doc = "Remove chunks by ID."}});
}
