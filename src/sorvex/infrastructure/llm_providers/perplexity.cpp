// sorvex.infrastructure.llm_providers.perplexity: PerplexityProvider, a hosted OpenAI-compatible preset; loading the
// module registers "perplexity". The key comes from the argument or, when that is empty, from PERPLEXITY_API_KEY.
#include "runtime/modules.hpp"
#include "sorvex/infrastructure/llm_providers/presets.hpp"

SORVEX_MODULE(infrastructure_llm_providers_perplexity, m) {
  sorvex::providers::define_hosted_preset(
      m, sorvex::kit::adapters::PerplexityProvider, {"sonar", "https://api.perplexity.ai", "PERPLEXITY_API_KEY",
          "Adapter for Perplexity's OpenAI-compatible endpoint. Pattern: Adapter."});
}
