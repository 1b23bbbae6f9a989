"""The adapter table as the package sees it: every line names a module the library has, the class it
defines, and the key that creates it."""

import importlib

import pytest

import sorvex
from sorvex.shared.registry import AdapterRegistry

from .contract_kit import check_operations

CONTRACTS = {
    "llm": "sorvex.domain.interfaces.llm.BaseLLMProvider",
    "embedder": "sorvex.domain.interfaces.embedder.BaseEmbedder",
    "vector_store": "sorvex.domain.interfaces.vector_store.VectorStoreAdapter",
    "reranker": "sorvex.domain.interfaces.reranker.BaseReranker",
    "retriever": "sorvex.domain.interfaces.retriever.BaseRetriever",
    "chunker": "sorvex.domain.interfaces.chunker.BaseChunker",
    "checkpointer": "sorvex.domain.interfaces.graph.BaseCheckpointer",
    "prompt_registry": "sorvex.domain.interfaces.prompt_registry.BasePromptRegistry",
}


def contract(category):
    module, _, name = CONTRACTS[category].rpartition(".")
    return getattr(importlib.import_module(module), name)


# Operations whose adapter documents them in its own words.
OWN_DOCS = {"TextChunker": {"chunk"}}


@pytest.mark.parametrize("line", sorvex._adapters, ids=lambda line: line[3])
def test_every_line_names_a_class_that_meets_its_contract(line):
    category, key, module, name, extra = line
    cls = getattr(importlib.import_module(module), name)
    assert cls.__module__ == module and cls.__qualname__ == name
    assert isinstance(category, str) and (extra is None or isinstance(extra, str))
    check_operations(cls, contract(category), OWN_DOCS.get(name, ()))
    if key is not None:
        assert getattr(AdapterRegistry, category)()._factories[key] is cls


def test_lines_are_unique():
    assert len({(line[2], line[3]) for line in sorvex._adapters}) == len(sorvex._adapters)
    keyed = [(line[0], line[1]) for line in sorvex._adapters if line[1] is not None]
    assert len(set(keyed)) == len(keyed)
