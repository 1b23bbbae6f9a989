// sorvex.domain.interfaces.prompt_registry: the structural contract of prompt registries.
#include "runtime/modules.hpp"
#include "sorvex/domain/interfaces/contract.hpp"

namespace domain = sorvex::domain;

SORVEX_MODULE(domain_interfaces_prompt_registry, m) {
  // Registries need no common base: any object with get and register is accepted.
  domain::define_protocol(m, "BasePromptRegistry",
                          "Contract for prompt registries.\n"
                          "SRP: resolve a name to a PromptTemplate. Source is implementation detail.\n"
                          "Pattern: Strategy (switchable: in-memory, file, LangSmith).",
                          {{.name = "get", .params = {{"name"}}, .is_async = false, .abstract = false},
                           {.name = "register", .params = {{"template"}}, .is_async = false, .abstract = false}});
}
