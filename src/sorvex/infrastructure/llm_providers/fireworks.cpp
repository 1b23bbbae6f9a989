// sorvex.infrastructure.llm_providers.fireworks: FireworksProvider, a hosted OpenAI-compatible preset; loading the
// module registers "fireworks". The key comes from the argument or, when that is empty, from FIREWORKS_API_KEY.
#include "runtime/modules.hpp"
#include "sorvex/infrastructure/llm_providers/presets.hpp"

SORVEX_MODULE(infrastructure_llm_providers_fireworks, m) {
  sorvex::providers::define_hosted_preset(
      m, sorvex::kit::adapters::FireworksProvider, {"accounts/fireworks/models/llama-v3p3-70b-instruct", "https://api.fireworks.ai/inference/v1", "FIREWORKS_API_KEY",
          "Adapter for Fireworks AI's OpenAI-compatible endpoint. Pattern: Adapter."});
}
