// sorvex.infrastructure.llm_providers: the language-model providers. Loading the package loads every
// provider module in table order (src/sorvex/adapters.def; each module with a key registers its class as it
// loads) and then registers "openai" itself, last. No vendor client library is needed to load it.
#include "runtime/modules.hpp"
#include "sorvex/infrastructure/adapter.hpp"

SORVEX_MODULE(infrastructure_llm_providers, m) {
  m.attr("AdapterRegistry") = py::module_::import("sorvex.shared.registry").attr("AdapterRegistry");
  sorvex::kit::load_package(m, "llm_providers");
}
