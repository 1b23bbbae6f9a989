// sorvex.infrastructure.retrievers: the retrievers.
#include "runtime/modules.hpp"

SORVEX_MODULE(infrastructure_retrievers, m) {
  sorvex::rt::gather(m, {{"sorvex.infrastructure.retrievers.vector_retriever", {"VectorRetriever"}},
                         {"sorvex.infrastructure.retrievers.hybrid_retriever", {"HybridRetriever"}}});
}
