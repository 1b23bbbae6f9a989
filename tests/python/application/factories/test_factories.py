"""The five factories: creation by key with exactly the given keywords, sorted names, unknown keys."""

import pytest

from sorvex.application.factories import (
    ChunkerFactory,
    EmbedderFactory,
    LLMFactory,
    RerankerFactory,
    VectorStoreFactory,
)
from sorvex.shared.errors import RegistryError
from sorvex.shared.registry import AdapterRegistry

FACTORIES = [
    (LLMFactory, AdapterRegistry.llm, "LLMProvider"),
    (EmbedderFactory, AdapterRegistry.embedder, "Embedder"),
    (VectorStoreFactory, AdapterRegistry.vector_store, "VectorStore"),
    (RerankerFactory, AdapterRegistry.reranker, "Reranker"),
    (ChunkerFactory, AdapterRegistry.chunker, "Chunker"),
]


class Made:
    def __init__(self, *args, **kwargs):
        self.args = args
        self.kwargs = kwargs


class Strict:
    def __init__(self, chunk_size=1000):
        self.chunk_size = chunk_size


@pytest.mark.parametrize("factory, registry, label", FACTORIES)
def test_create_passes_exactly_the_keywords_and_names_are_sorted(factory, registry, label):
    registry().register("zz-factory-test", Made)
    registry().register("aa-factory-test", Made)
    first = factory.create("zz-factory-test", model="", api_key="k")
    second = factory.create("zz-factory-test", model="", api_key="k")
    assert type(first) is Made and (first.args, first.kwargs) == ((), {"model": "", "api_key": "k"})
    assert first is not second
    names = factory.names()
    assert names == sorted(names) and {"aa-factory-test", "zz-factory-test"} <= set(names)
    assert factory.names() is not names


@pytest.mark.parametrize("factory, registry, label", FACTORIES)
def test_unknown_key_lists_the_available_keys(factory, registry, label):
    registry().register("zz-factory-test", Made)
    with pytest.raises(RegistryError) as caught:
        factory.create("ZZ-factory-test")
    assert str(caught.value) == f"Unknown {label} 'ZZ-factory-test'. Available: {registry().names()!r}"


def test_constructor_errors_pass_unchanged():
    AdapterRegistry.chunker().register("strict-factory-test", Strict)
    assert ChunkerFactory.create("strict-factory-test", chunk_size=500).chunk_size == 500
    with pytest.raises(TypeError, match="unexpected keyword argument 'size'"):
        ChunkerFactory.create("strict-factory-test", size=500)


def test_documentation():
    assert LLMFactory.__doc__ == "Creates BaseLLMProvider instances by name.\nDoes NOT know about concrete classes."
