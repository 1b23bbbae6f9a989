"""The embedder package: its load order, export list and five keys; the install messages without the client
libraries (in fresh interpreters where the libraries are blocked)."""

import json

MODULES = [
    "sorvex.infrastructure.embedders.openai_embedder",
    "sorvex.infrastructure.embedders.cohere_embedder",
    "sorvex.infrastructure.embedders.sentence_transformer",
    "sorvex.infrastructure.embedders.huggingface_embedder",
    "sorvex.infrastructure.embedders.ollama_embedder",
]
CLASSES = ["OpenAIEmbedder", "CohereEmbedder", "SentenceTransformerEmbedder", "HuggingFaceEmbedder", "OllamaEmbedder"]
KEYS = ["openai", "cohere", "sentence-transformer", "huggingface", "ollama"]
VENDOR = ["openai", "cohere", "httpx", "torch", "transformers", "sentence_transformers"]


def test_loading_the_package_needs_no_vendor_library(run_python):
    out = run_python(
        f"""
        import json, sys
        from sorvex.shared.registry import AdapterRegistry
        import sorvex.infrastructure.embedders as embedders
        registry = AdapterRegistry.embedder()._factories
        print(json.dumps({{
            "vendor": [n for n in {VENDOR!r} if n in sys.modules],
            "order": [n for n in sys.modules if n in {MODULES!r}],
            "all": embedders.__all__,
            "keys": list(registry),
            "classes": [registry[k] is getattr(embedders, c) for k, c in zip({KEYS!r}, {CLASSES!r})],
            "doc": embedders.__doc__,
        }}))
        """
    )
    assert json.loads(out) == {
        "vendor": [],
        "order": MODULES,
        "all": CLASSES,
        "keys": KEYS,
        "classes": [True] * 5,
        "doc": None,
    }


def test_keys_create_new_instances_and_the_plural_key_is_unknown(run_python):
    out = run_python(
        """
        import sorvex
        from sorvex.shared.registry import AdapterRegistry
        registry = AdapterRegistry.embedder()
        print(registry.names())
        print(registry.create("ollama") is not registry.create("ollama"))
        try:
            registry.create("sentence-transformers")
        except Exception as error:
            print(type(error).__name__, error)
        """
    )
    assert out.splitlines() == [
        "['cohere', 'huggingface', 'ollama', 'openai', 'sentence-transformer']",
        "True",
        "RegistryError Unknown Embedder 'sentence-transformers'. "
        "Available: ['cohere', 'huggingface', 'ollama', 'openai', 'sentence-transformer']",
    ]


def test_install_messages_without_the_client_libraries(run_python):
    out = run_python(
        """
        import asyncio, json, sys
        for name in ("openai", "cohere", "httpx", "transformers", "sentence_transformers"):
            sys.modules[name] = None
        from sorvex.shared.registry import AdapterRegistry
        from sorvex.infrastructure import embedders

        def raised(make):
            try:
                make()
            except ImportError as error:
                return [str(error), type(error.__cause__).__name__, error.__suppress_context__]

        async def awaited(coroutine):
            try:
                return await coroutine
            except ImportError as error:
                return [str(error), type(error.__cause__).__name__, error.__suppress_context__]

        async def main():
            create = AdapterRegistry.embedder().create
            seen = {
                "openai": raised(lambda: create("openai", model="m", api_key="k")),
                "cohere": raised(lambda: create("cohere", model="m", api_key="k")),
                "cohere_direct": raised(embedders.CohereEmbedder),
                "ollama_documents": await awaited(create("ollama").embed_documents([])),
                "ollama_query": await awaited(create("ollama").embed_query("q")),
            }
            for key in ("huggingface", "sentence-transformer"):
                embedder = create(key, model="", api_key="k")
                first = await embedder.embed_documents(["a"])
                query = await embedder.embed_query("a")
                seen[key] = [type(first).__name__, str(first.error), str(query.error), embedder._load.__name__]
            return seen

        print(json.dumps(asyncio.run(main())))
        """
    )
    seen = json.loads(out)
    assert seen.pop("openai") == ["Install 'openai' to use OpenAIEmbedder.", "ModuleNotFoundError", True]
    cohere = ["Install 'cohere' to use CohereEmbedder.", "ModuleNotFoundError", True]
    assert seen.pop("cohere") == seen.pop("cohere_direct") == cohere
    ollama = ["Install 'httpx' to use OllamaEmbedder.", "ModuleNotFoundError", True]
    assert seen.pop("ollama_documents") == seen.pop("ollama_query") == ollama
    hf = "Install 'transformers' and 'torch' to use HuggingFaceEmbedder."
    st = "Install 'sentence-transformers' to use SentenceTransformerEmbedder."
    assert seen == {"huggingface": ["Err", hf, hf, "_load"], "sentence-transformer": ["Err", st, st, "_load"]}
