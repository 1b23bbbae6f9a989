// sorvex.infrastructure.llm_providers.groq: GroqProvider, a hosted OpenAI-compatible preset; loading the
// module registers "groq". The key comes from the argument or, when that is empty, from GROQ_API_KEY.
#include "runtime/modules.hpp"
#include "sorvex/infrastructure/llm_providers/presets.hpp"

SORVEX_MODULE(infrastructure_llm_providers_groq, m) {
  sorvex::providers::define_hosted_preset(
      m, sorvex::kit::adapters::GroqProvider, {"llama-3.3-70b-versatile", "https://api.groq.com/openai/v1", "GROQ_API_KEY",
          "Adapter for Groq's OpenAI-compatible endpoint. Pattern: Adapter."});
}
