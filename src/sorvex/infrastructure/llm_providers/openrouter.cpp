// sorvex.infrastructure.llm_providers.openrouter: OpenRouterProvider, a hosted OpenAI-compatible preset; loading the
// module registers "openrouter". The key comes from the argument or, when that is empty, from OPENROUTER_API_KEY.
#include "runtime/modules.hpp"
#include "sorvex/infrastructure/llm_providers/presets.hpp"

SORVEX_MODULE(infrastructure_llm_providers_openrouter, m) {
  sorvex::providers::define_hosted_preset(
      m, sorvex::kit::adapters::OpenRouterProvider, {"openai/gpt-4o", "https://openrouter.ai/api/v1", "OPENROUTER_API_KEY",
          "Adapter for OpenRouter's OpenAI-compatible endpoint. Pattern: Adapter."});
}
