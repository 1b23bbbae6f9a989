// sorvex.infrastructure.llm_providers.ollama: OllamaProvider, a local-server OpenAI-compatible preset; loading the
// module registers "ollama". Without an api_key the registry key is sent as a placeholder key.
#include "runtime/modules.hpp"
#include "sorvex/infrastructure/llm_providers/presets.hpp"

SORVEX_MODULE(infrastructure_llm_providers_ollama, m) {
  sorvex::providers::define_local_preset(
      m, sorvex::kit::adapters::OllamaProvider, {"llama3.1", "http://localhost:11434/v1",
          "Adapter for a local Ollama server (OpenAI-compatible endpoint).\n"
          "SRP: points the OpenAI client at the local Ollama URL. Does NOT manage the Ollama process.\n"
          "Pattern: Adapter."});
}
