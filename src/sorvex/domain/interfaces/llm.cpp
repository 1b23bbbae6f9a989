// sorvex.domain.interfaces.llm: the contract of language-model providers.
#include "runtime/modules.hpp"
#include "sorvex/domain/interfaces/contract.hpp"

namespace c = sorvex::contracts::llm;

SORVEX_MODULE(domain_interfaces_llm, m) { sorvex::domain::define_abstract(m, c::contract, {c::ainvoke, c::astream}); }
