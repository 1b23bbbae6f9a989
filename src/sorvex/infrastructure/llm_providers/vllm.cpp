// sorvex.infrastructure.llm_providers.vllm: VLLMProvider, a local-server OpenAI-compatible preset; loading the
// module registers "vllm". Without an api_key the registry key is sent as a placeholder key.
#include "runtime/modules.hpp"
#include "sorvex/infrastructure/llm_providers/presets.hpp"

SORVEX_MODULE(infrastructure_llm_providers_vllm, m) {
  sorvex::providers::define_local_preset(
      m, sorvex::kit::adapters::VLLMProvider, {"meta-llama/Llama-3.1-8B-Instruct", "http://localhost:8000/v1",
          "Adapter for a local vLLM server (OpenAI-compatible endpoint).\n"
          "SRP: points the OpenAI client at the local vLLM URL. Does NOT manage the vLLM process.\n"
          "Pattern: Adapter."});
}
