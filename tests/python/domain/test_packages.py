"""The packages sorvex.domain, sorvex.domain.entities and sorvex.domain.interfaces: public names, load order,
and pydantic as a requirement of loading."""

import importlib
import json

import pytest

import sorvex.domain
import sorvex.domain.entities
import sorvex.domain.interfaces

from .kit import run_python

RECORD_NAMES = {
    "Chunk": "chunk",
    "Document": "document",
    "Query": "query",
    "MetadataFilter": "query",
    "QueryContext": "query",
    "AgentConfig": "config",
    "RetrievalConfig": "config",
    "OutputConfig": "config",
    "MemoryConfig": "config",
    "OutputMode": "config",
    "AgentResponse": "response",
    "PromptTemplate": "prompt",
    "RouteDecision": "route",
}
CONTRACT_NAMES = {
    "BaseLLMProvider": "llm",
    "BaseEmbedder": "embedder",
    "VectorStoreAdapter": "vector_store",
    "BaseReranker": "reranker",
    "BaseChunker": "chunker",
    "BaseRetriever": "retriever",
    "BasePromptRegistry": "prompt_registry",
    "BaseNode": "graph",
    "BaseRouter": "graph",
    "BaseCheckpointer": "graph",
}

ENTITIES = [f"sorvex.domain.entities.{m}" for m in
            ["chunk", "document", "query", "config", "response", "prompt", "route"]]
INTERFACES = [f"sorvex.domain.interfaces.{m}" for m in
              ["llm", "embedder", "vector_store", "reranker", "chunker", "retriever", "prompt_registry", "graph"]]
# The order in which `import sorvex.domain` finishes loading the domain modules: each package after its modules.
LOAD_ORDER = [*ENTITIES, "sorvex.domain.entities", *INTERFACES, "sorvex.domain.interfaces", "sorvex.domain"]


@pytest.mark.parametrize(
    "package, names, prefix",
    [
        (sorvex.domain.entities, RECORD_NAMES, "sorvex.domain.entities"),
        (sorvex.domain.interfaces, CONTRACT_NAMES, "sorvex.domain.interfaces"),
        (sorvex.domain, {**RECORD_NAMES, **CONTRACT_NAMES}, None),
    ],
    ids=["entities", "interfaces", "domain"],
)
def test_public_names_in_order_are_the_classes_of_their_modules(package, names, prefix):
    assert package.__all__ == list(names)
    assert package.__doc__ is None
    for name, module in names.items():
        home = prefix or ("sorvex.domain.entities" if name in RECORD_NAMES else "sorvex.domain.interfaces")
        assert getattr(package, name) is getattr(importlib.import_module(f"{home}.{module}"), name)


def test_reranker_config_is_reached_only_through_its_own_module():
    for package in ("sorvex.domain.entities", "sorvex.domain"):
        with pytest.raises(ImportError):
            exec(f"from {package} import RerankerConfig")
    from sorvex.domain.entities.reranker_config import RerankerConfig

    assert RerankerConfig.__module__ == "sorvex.domain.entities.reranker_config"


@pytest.mark.parametrize(
    "imported, loaded",
    [
        # Importing any of them first loads the package root, whose start-up loads the application layer,
        # which needs the reranker configuration too.
        ("sorvex.domain", [*LOAD_ORDER, "sorvex.domain.entities.reranker_config"]),
        ("sorvex.domain.entities.route", [*LOAD_ORDER, "sorvex.domain.entities.reranker_config"]),
        ("sorvex.domain.interfaces.chunker", [*LOAD_ORDER, "sorvex.domain.entities.reranker_config"]),
    ],
)
def test_any_domain_import_loads_the_whole_domain_in_order(imported, loaded):
    # The import system moves each module to the end of sys.modules once it has finished loading.
    out = run_python(
        f"""
        import json, sys
        import {imported}
        print(json.dumps([name for name in sys.modules if name.startswith("sorvex.domain")]))
        """
    )
    assert json.loads(out) == loaded


BLOCK_PYDANTIC = """
    import importlib.abc, sys

    class BlockPydantic(importlib.abc.MetaPathFinder):
        def find_spec(self, name, path=None, target=None):
            if name.split(".")[0] == "pydantic":
                raise ModuleNotFoundError(f"No module named {name!r}", name=name)
            return None
"""


def test_the_domain_does_not_load_without_pydantic():
    out = run_python(
        BLOCK_PYDANTIC
        + """
    sys.meta_path.insert(0, BlockPydantic())
    try:
        import sorvex.domain
    except ImportError as error:
        print(type(error).__name__, error.name)
    print("sorvex.domain" in sys.modules)
    """
    )
    assert out.split() == ["ModuleNotFoundError", "pydantic", "False"]


def test_only_the_config_and_response_modules_import_pydantic():
    # Load everything, then forget pydantic and each module in turn and load that module again without it.
    out = run_python(
        BLOCK_PYDANTIC
        + """
    import importlib, json
    import sorvex.domain
    for name in [n for n in sys.modules if n.split(".")[0] == "pydantic"]:
        sys.modules.pop(name, None)
    sys.meta_path.insert(0, BlockPydantic())
    outcome = {}
    for module in ["config", "response", "reranker_config", "chunk", "document", "query", "prompt", "route"]:
        name = "sorvex.domain.entities." + module
        sys.modules.pop(name, None)
        try:
            importlib.import_module(name)
            outcome[module] = "loaded"
        except ImportError as error:
            outcome[module] = error.name
    print(json.dumps(outcome))
    """
    )
    assert json.loads(out) == {
        "config": "pydantic",
        "response": "pydantic",
        "reranker_config": "loaded",
        "chunk": "loaded",
        "document": "loaded",
        "query": "loaded",
        "prompt": "loaded",
        "route": "loaded",
    }
