// sorvex.domain.interfaces.chunker: the contract of text chunkers.
#include "runtime/modules.hpp"
#include "sorvex/domain/interfaces/contract.hpp"

SORVEX_MODULE(domain_interfaces_chunker, m) {
  namespace c = sorvex::contracts::chunker;
  sorvex::domain::define_abstract(m, c::contract, {c::chunk});
}
