// sorvex.domain.interfaces.retriever: the contract of retrievers.
#include "runtime/modules.hpp"
#include "sorvex/domain/interfaces/contract.hpp"

// Defines the abstract retriever class from its table, with aretrieve as its one operation.
SORVEX_MODULE(domain_interfaces_retriever, m) {
  namespace c = sorvex::contracts::retriever;
  sorvex::domain::define_abstract(m, c::contract, {c::aretrieve});
}
