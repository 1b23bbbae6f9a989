// sorvex.infrastructure.llm_providers.xai: XAIProvider, a hosted OpenAI-compatible preset; loading the
// module registers "xai". The key comes from the argument or, when that is empty, from XAI_API_KEY.
#include "runtime/modules.hpp"
#include "sorvex/infrastructure/llm_providers/presets.hpp"

SORVEX_MODULE(infrastructure_llm_providers_xai, m) {
  sorvex::providers::define_hosted_preset(
      m, sorvex::kit::adapters::XAIProvider, {"grok-2", "https://api.x.ai/v1", "XAI_API_KEY",
          "Adapter for xAI's Grok via OpenAI-compatible endpoint. Pattern: Adapter."});
}
