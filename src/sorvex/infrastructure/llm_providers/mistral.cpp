// sorvex.infrastructure.llm_providers.mistral: MistralProvider, a hosted OpenAI-compatible preset; loading the
// module registers "mistral". The key comes from the argument or, when that is empty, from MISTRAL_API_KEY.
#include "runtime/modules.hpp"
#include "sorvex/infrastructure/llm_providers/presets.hpp"

SORVEX_MODULE(infrastructure_llm_providers_mistral, m) {
  sorvex::providers::define_hosted_preset(
      m, sorvex::kit::adapters::MistralProvider, {"mistral-large-latest", "https://api.mistral.ai/v1", "MISTRAL_API_KEY",
          "Adapter for Mistral AI's OpenAI-compatible endpoint. Pattern: Adapter."});
}
