// sorvex.domain.interfaces.reranker: the contract of rerankers.
#include "runtime/modules.hpp"
#include "sorvex/domain/interfaces/contract.hpp"

// Defines the abstract reranker class from its table, with arerank as its one operation.
SORVEX_MODULE(domain_interfaces_reranker, m) {
  namespace c = sorvex::contracts::reranker;
  sorvex::domain::define_abstract(m, c::contract, {c::arerank});
}
