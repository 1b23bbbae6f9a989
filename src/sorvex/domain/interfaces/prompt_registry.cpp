// sorvex.domain.interfaces.prompt_registry: the structural contract of prompt registries.
#include "runtime/modules.hpp"
#include "sorvex/domain/interfaces/contract.hpp"

SORVEX_MODULE(domain_interfaces_prompt_registry, m) {
  namespace c = sorvex::contracts::prompt_registry;
  sorvex::domain::define_protocol(m, c::contract, {c::get, c::register_});
}
