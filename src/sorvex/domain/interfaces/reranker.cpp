// sorvex.domain.interfaces.reranker: the contract of rerankers.
#include "runtime/modules.hpp"
#include "sorvex/domain/interfaces/contract.hpp"

namespace c = sorvex::contracts::reranker;

SORVEX_MODULE(domain_interfaces_reranker, m) { sorvex::domain::define_abstract(m, c::contract, {c::arerank}); }
