// sorvex.domain.interfaces.prompt_registry: the structural contract of prompt registries.
#include "runtime/modules.hpp"
#include "sorvex/domain/interfaces/contract.hpp"

namespace c = sorvex::contracts::prompt_registry;

SORVEX_MODULE(domain_interfaces_prompt_registry, m) {
  sorvex::domain::define_protocol(m, c::contract, {c::get, c::register_});
}
