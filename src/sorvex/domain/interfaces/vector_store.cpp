// sorvex.domain.interfaces.vector_store: the contract of vector stores.
#include "runtime/modules.hpp"
#include "sorvex/domain/interfaces/contract.hpp"

// Defines the abstract vector store class from its table, with asynchronous operations to search,
// add and delete.
SORVEX_MODULE(domain_interfaces_vector_store, m) {
  namespace c = sorvex::contracts::vector_store;
  sorvex::domain::define_abstract(m, c::contract, {c::asimilarity_search, c::aadd_chunks, c::adelete});
}
