// sorvex.infrastructure.llm_providers: the language-model providers. Loading the package loads every
// provider module in a fixed order (each module that has a key registers its class as it loads) and then
// registers "openai" itself, last. No vendor client library is needed to load it.
#include "runtime/modules.hpp"

SORVEX_MODULE(infrastructure_llm_providers, m) {
  sorvex::rt::gather(m, {
                            {"sorvex.infrastructure.llm_providers.openai_provider", {"OpenAIProvider"}},
                            {"sorvex.infrastructure.llm_providers.openai_compatible", {"OpenAICompatibleProvider"}},
                            {"sorvex.infrastructure.llm_providers.anthropic_provider", {"AnthropicProvider"}},
                            {"sorvex.infrastructure.llm_providers.gemini", {"GeminiProvider"}},
                            {"sorvex.infrastructure.llm_providers.azure", {"AzureOpenAIProvider"}},
                            {"sorvex.infrastructure.llm_providers.bedrock", {"BedrockProvider"}},
                            {"sorvex.infrastructure.llm_providers.groq", {"GroqProvider"}},
                            {"sorvex.infrastructure.llm_providers.together", {"TogetherProvider"}},
                            {"sorvex.infrastructure.llm_providers.deepseek", {"DeepSeekProvider"}},
                            {"sorvex.infrastructure.llm_providers.mistral", {"MistralProvider"}},
                            {"sorvex.infrastructure.llm_providers.fireworks", {"FireworksProvider"}},
                            {"sorvex.infrastructure.llm_providers.perplexity", {"PerplexityProvider"}},
                            {"sorvex.infrastructure.llm_providers.openrouter", {"OpenRouterProvider"}},
                            {"sorvex.infrastructure.llm_providers.xai", {"XAIProvider"}},
                            {"sorvex.infrastructure.llm_providers.ollama", {"OllamaProvider"}},
                            {"sorvex.infrastructure.llm_providers.vllm", {"VLLMProvider"}},
                            {"sorvex.infrastructure.llm_providers.lmstudio", {"LMStudioProvider"}},
                            // llama_cpp (LlamaCppProvider) and hf_pipeline (HuggingFacePipelineProvider)
                            // join here, before fallback, when they are built.
                            {"sorvex.infrastructure.llm_providers.fallback", {"FallbackChain"}},
                        });
  py::object registry = py::module_::import("sorvex.shared.registry").attr("AdapterRegistry");
  m.attr("AdapterRegistry") = registry;
  registry.attr("llm")().attr("register")("openai", m.attr("OpenAIProvider"));
}
