"""What `import sorvex` does: the library loads in its fixed order, every shipped adapter registers its key, no
vendor client library is loaded, and a failing step leaves nothing behind."""

import importlib
import json

import sorvex

# The names the start-up brings into the package, with the module each comes from.
REACHABLE = {
    "RAGAgent": "sorvex.application.agents.rag_agent",
    "RAGAgentBuilder": "sorvex.application.agents.rag_agent_builder",
    "EmbedderFactory": "sorvex.application.factories",
    "LLMFactory": "sorvex.application.factories",
    "RerankerFactory": "sorvex.application.factories",
    "VectorStoreFactory": "sorvex.application.factories",
    "GraphBuilder": "sorvex.application.graph.builder",
    "RAGState": "sorvex.application.graph.state",
    "PipelineBuilder": "sorvex.application.pipeline.builder",
    "GeneratorStage": "sorvex.application.stages.generator",
    "RerankerStage": "sorvex.application.stages.reranker",
    "RetrieverStage": "sorvex.application.stages.retriever",
    "AgentConfig": "sorvex.domain.entities.config",
    "OutputMode": "sorvex.domain.entities.config",
    "RetrievalConfig": "sorvex.domain.entities.config",
    "BaseEmbedder": "sorvex.domain.interfaces.embedder",
    "BaseLLMProvider": "sorvex.domain.interfaces.llm",
    "BaseReranker": "sorvex.domain.interfaces.reranker",
    "VectorStoreAdapter": "sorvex.domain.interfaces.vector_store",
    "InMemoryCheckpointer": "sorvex.infrastructure.checkpointers.memory",
    "InMemoryPromptRegistry": "sorvex.infrastructure.prompts.in_memory_registry",
    "VectorRetriever": "sorvex.infrastructure.retrievers.vector_retriever",
}

ADAPTER_PACKAGES = [
    "sorvex.infrastructure.llm_providers",
    "sorvex.infrastructure.embedders",
    "sorvex.infrastructure.vector_stores",
    "sorvex.infrastructure.rerankers",
    "sorvex.infrastructure.chunkers",
]

# Modules the start-up leaves for the caller to load.
LEFT_OUT = [
    "sorvex.infrastructure.rerankers.noop_reranker",
    "sorvex.infrastructure.cache",
    "sorvex.infrastructure.tracing",
    "sorvex.infrastructure.retrievers.tavily_retriever",
    "sorvex.application.reranker_helper",
]

VENDOR_LIBRARIES = [
    "openai", "anthropic", "qdrant_client", "redis", "yaml", "numpy", "httpx", "aiohttp", "aioboto3", "botocore",
    "google.generativeai", "google.ai", "grpc", "cohere", "tavily", "langsmith", "langchain_core", "torch",
    "transformers", "sentence_transformers", "chromadb", "asyncpg", "pymilvus", "pinecone", "weaviate",
]  # fmt: skip


def test_only_rag_is_public_and_the_start_up_names_stay_reachable():
    assert sorvex.__all__ == ["RAG"]
    assert sorvex.__doc__.startswith(
        "sorvex \u2014 Clean-architecture RAG library with graph orchestration and multi-provider LLMs.\n\n"
        "Three-line quickstart:\n"
    )
    assert sorvex.infrastructure.__doc__ == (
        "Infrastructure layer \u2014 concrete adapters for all external dependencies."
    )
    for name, module in REACHABLE.items():
        assert getattr(sorvex, name) is getattr(importlib.import_module(module), name), name


def test_start_up_loads_the_adapter_packages_in_order_and_no_vendor_library(run_python):
    out = run_python(
        f"""
        import json, sys
        import sorvex
        # The import system moves each module to the end of sys.modules once it has finished loading.
        print(json.dumps({{
            "loaded": list(sys.modules),
            "vendor": [name for name in {VENDOR_LIBRARIES!r} if name in sys.modules],
        }}))
        """
    )
    found = json.loads(out)
    assert found["vendor"] == []
    loaded = found["loaded"]
    packages = [p for p in ADAPTER_PACKAGES if p in loaded]
    assert [p for p in loaded if p in ADAPTER_PACKAGES] == packages
    assert all(loaded.index("sorvex.infrastructure.retrievers") < loaded.index(p) for p in packages)
    for name in [*REACHABLE.values(), "sorvex.infrastructure.checkpointers.sqlite",
                 "sorvex.infrastructure.checkpointers.redis", "sorvex.infrastructure.retrievers.hybrid_retriever",
                 "sorvex.infrastructure.prompts.file_registry"]:  # fmt: skip
        assert name in loaded, name
    assert [name for name in LEFT_OUT if name in loaded] == []


def test_a_failing_step_fails_the_import_with_its_own_error_and_leaves_nothing(run_python):
    out = run_python(
        """
        import sys
        sys.modules["sorvex.infrastructure.checkpointers.redis"] = None  # as if that module were broken
        try:
            import sorvex
        except ImportError as error:
            print(type(error).__name__, error.name)
        print([name for name in sys.modules if name.split(".")[0] == "sorvex"])
        import sorvex  # the failed start-up took the blocking entry away with the rest
        print(sorvex.__all__, sum(type(f).__name__ == "_ModuleFinder" for f in sys.meta_path))
        """
    )
    assert out.splitlines() == [
        "ModuleNotFoundError sorvex.infrastructure.checkpointers.redis",
        "[]",
        "['RAG'] 1",
    ]


# The keys each category holds right after start-up, sorted: every key the library ships. The local-model
# providers, the fallback chain, the vector retriever, the compatible base and the caching embedder are never
# registered; "noop" and "tavily" join only when their modules are imported.
REGISTERED = {
    "llm": ["anthropic", "azure", "bedrock", "deepseek", "fireworks", "gemini", "groq", "lmstudio", "mistral",
            "ollama", "openai", "openrouter", "perplexity", "together", "vllm", "xai"],
    "embedder": ["cohere", "huggingface", "ollama", "openai", "sentence-transformer"],
    "vector_store": ["chroma", "in-memory", "milvus", "pgvector", "pinecone", "qdrant", "weaviate"],
    "reranker": ["cohere", "cross-encoder"],
    "chunker": ["text"],
    "retriever": ["hybrid"],
}  # fmt: skip


# Each category's label, as registry errors name it.
LABELS = {"llm": "LLMProvider", "embedder": "Embedder", "vector_store": "VectorStore", "reranker": "Reranker",
          "chunker": "Chunker", "retriever": "Retriever"}  # fmt: skip


def test_start_up_registers_every_shipped_adapter_and_nothing_else(run_python):
    out = run_python(
        f"""
        import json, sys
        import sorvex
        from sorvex.shared.errors import RegistryError
        from sorvex.shared.registry import AdapterRegistry
        seen = {{}}
        for category in {list(LABELS)!r}:
            registry = getattr(AdapterRegistry, category)()
            try:
                registry.create("no-such-key")
            except RegistryError as error:
                seen[category] = [registry.names(), str(error)]
        print(json.dumps(seen))
        print(json.dumps([name for name in {VENDOR_LIBRARIES!r} if name in sys.modules]))
        import sorvex.infrastructure.rerankers.noop_reranker
        print(AdapterRegistry.reranker().names())
        """
    )
    first, vendor, after_noop = out.splitlines()
    seen = json.loads(first)
    assert {category: names for category, (names, _) in seen.items()} == REGISTERED
    for category, (names, message) in seen.items():
        assert message == f"Unknown {LABELS[category]} 'no-such-key'. Available: {names!r}"
    assert json.loads(vendor) == []
    assert after_noop == repr(sorted([*REGISTERED["reranker"], "noop"]))
