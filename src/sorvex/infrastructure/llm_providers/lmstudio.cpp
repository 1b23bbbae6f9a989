// sorvex.infrastructure.llm_providers.lmstudio: LMStudioProvider, a local-server OpenAI-compatible preset; loading the
// module registers "lmstudio". Without an api_key the registry key is sent as a placeholder key.
#include "runtime/modules.hpp"
#include "sorvex/infrastructure/llm_providers/presets.hpp"

SORVEX_MODULE(infrastructure_llm_providers_lmstudio, m) {
  sorvex::providers::define_local_preset(
      m, sorvex::kit::adapters::LMStudioProvider, {"local-model", "http://localhost:1234/v1",
          "Adapter for LM Studio's local server (OpenAI-compatible endpoint).\n"
          "Pattern: Adapter."});
}
