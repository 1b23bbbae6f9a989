// sorvex.infrastructure.llm_providers: the language-model providers. Loading the package loads every
// provider module in a fixed order (each module that has a key registers its class as it loads) and then
// registers "openai" itself, last. No vendor client library is needed to load it.
#include "runtime/modules.hpp"

SORVEX_MODULE(infrastructure_llm_providers, m) {
  sorvex::rt::gather(m, {
                            {"sorvex.infrastructure.llm_providers.openai_provider", {"OpenAIProvider"}},
                            {"sorvex.infrastructure.llm_providers.openai_compatible", {"OpenAICompatibleProvider"}},
                            {"sorvex.infrastructure.llm_providers.anthropic_provider", {"AnthropicProvider"}},
                        });
  py::object registry = py::module_::import("sorvex.shared.registry").attr("AdapterRegistry");
  m.attr("AdapterRegistry") = registry;
  registry.attr("llm")().attr("register")("openai", m.attr("OpenAIProvider"));
}
