// sorvex.domain.interfaces.llm: the contract of language-model providers.
#include "runtime/modules.hpp"
#include "sorvex/domain/interfaces/contract.hpp"

SORVEX_MODULE(domain_interfaces_llm, m) {
  namespace c = sorvex::contracts::llm;
  sorvex::domain::define_abstract(m, c::contract, {c::ainvoke, c::astream});
}
