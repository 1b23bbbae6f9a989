// sorvex.domain.interfaces.embedder: the contract of embedding providers.
#include "runtime/modules.hpp"
#include "sorvex/domain/interfaces/contract.hpp"

namespace c = sorvex::contracts::embedder;

SORVEX_MODULE(domain_interfaces_embedder, m) {
  sorvex::domain::define_abstract(m, c::contract, {c::embed_query, c::embed_documents});
}
