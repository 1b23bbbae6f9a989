"""The provider package: load order, export list, the sixteen language-model keys with "openai" last, no vendor
library loaded, and the install messages of the OpenAI-protocol presets without the client library."""

import json

EXPORTS = [
    "OpenAIProvider", "OpenAICompatibleProvider", "AnthropicProvider", "GeminiProvider", "AzureOpenAIProvider",
    "BedrockProvider", "GroqProvider", "TogetherProvider", "DeepSeekProvider", "MistralProvider",
    "FireworksProvider", "PerplexityProvider", "OpenRouterProvider", "XAIProvider", "OllamaProvider",
    "VLLMProvider", "LMStudioProvider", "LlamaCppProvider", "HuggingFacePipelineProvider", "FallbackChain",
]  # fmt: skip
KEYS = ["anthropic", "gemini", "azure", "bedrock", "groq", "together", "deepseek", "mistral", "fireworks",
        "perplexity", "openrouter", "xai", "ollama", "vllm", "lmstudio", "openai"]  # fmt: skip
VENDORS = ["openai", "anthropic", "aioboto3", "botocore", "google.generativeai", "google.ai", "grpc", "llama_cpp",
           "transformers", "torch"]  # fmt: skip


def test_load_order_exports_and_keys_without_any_vendor_library(run_python):
    out = run_python(
        f"""
        import json, sys
        import sorvex.infrastructure.llm_providers as providers
        from sorvex.shared.registry import AdapterRegistry
        factories = AdapterRegistry.llm()._factories
        print(json.dumps({{
            "all": providers.__all__,
            "keys": list(factories),
            "bound": [k for k, cls in factories.items() if getattr(providers, cls.__name__) is not cls],
            "unkeyed": [n for n in providers.__all__ if getattr(providers, n) not in factories.values()],
            "vendors": [v for v in {VENDORS!r} if v in sys.modules],
        }}))
        """
    )
    seen = json.loads(out)
    assert seen["all"] == EXPORTS
    assert seen["keys"] == KEYS
    assert seen["bound"] == [] and seen["vendors"] == []
    assert seen["unkeyed"] == ["OpenAICompatibleProvider", "LlamaCppProvider", "HuggingFacePipelineProvider",
                               "FallbackChain"]  # fmt: skip


def test_openai_protocol_presets_name_openai_provider_in_their_install_message(run_python):
    out = run_python(
        """
        import sys
        sys.modules["openai"] = None
        from sorvex.shared.registry import AdapterRegistry
        for key in ["groq", "together", "deepseek", "mistral", "fireworks", "perplexity", "openrouter", "xai",
                    "ollama", "vllm", "lmstudio"]:
            try:
                AdapterRegistry.llm().create(key, model="", api_key="")
            except ImportError as error:
                print(key, "|", error, "|", type(error.__cause__).__name__)
        """
    )
    lines = out.splitlines()
    assert len(lines) == 11
    assert all(line.endswith("| Install 'openai' to use OpenAIProvider. | ModuleNotFoundError") for line in lines)
