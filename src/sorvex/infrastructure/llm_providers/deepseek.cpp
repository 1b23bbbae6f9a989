// sorvex.infrastructure.llm_providers.deepseek: DeepSeekProvider, a hosted OpenAI-compatible preset; loading the
// module registers "deepseek". The key comes from the argument or, when that is empty, from DEEPSEEK_API_KEY.
#include "runtime/modules.hpp"
#include "sorvex/infrastructure/llm_providers/presets.hpp"

SORVEX_MODULE(infrastructure_llm_providers_deepseek, m) {
  sorvex::providers::define_hosted_preset(
      m, sorvex::kit::adapters::DeepSeekProvider, {"deepseek-chat", "https://api.deepseek.com/v1", "DEEPSEEK_API_KEY",
          "Adapter for DeepSeek's OpenAI-compatible endpoint. Pattern: Adapter."});
}
