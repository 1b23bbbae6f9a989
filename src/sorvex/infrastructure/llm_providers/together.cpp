// sorvex.infrastructure.llm_providers.together: TogetherProvider, a hosted OpenAI-compatible preset; loading the
// module registers "together". The key comes from the argument or, when that is empty, from TOGETHER_API_KEY.
#include "runtime/modules.hpp"
#include "sorvex/infrastructure/llm_providers/presets.hpp"

SORVEX_MODULE(infrastructure_llm_providers_together, m) {
  sorvex::providers::define_hosted_preset(
      m, sorvex::kit::adapters::TogetherProvider, {"meta-llama/Llama-3.3-70B-Instruct-Turbo", "https://api.together.xyz/v1", "TOGETHER_API_KEY",
          "Adapter for Together AI's OpenAI-compatible endpoint. Pattern: Adapter."});
}
