// sorvex.domain.interfaces.embedder: the contract of embedding providers.
#include "runtime/modules.hpp"
#include "sorvex/domain/interfaces/contract.hpp"

SORVEX_MODULE(domain_interfaces_embedder, m) {
  namespace c = sorvex::contracts::embedder;
  sorvex::domain::define_abstract(m, c::contract, {c::embed_query, c::embed_documents});
}
