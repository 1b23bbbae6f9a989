// sorvex.application.routing: the router contract and the language-model router. The module `base` loads
// only when imported by name.
#include "runtime/modules.hpp"

SORVEX_MODULE(application_routing, m) {
  sorvex::rt::gather(m, {{"sorvex.domain.interfaces.graph", {"BaseRouter"}},
                         {"sorvex.application.routing.llm_router", {"LLMRouter"}}});
}
