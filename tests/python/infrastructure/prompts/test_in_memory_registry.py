"""InMemoryPromptRegistry: the built-in prompts, lookups, registration and the miss message."""

import pytest

from sorvex.domain.entities import PromptTemplate
from sorvex.infrastructure.prompts import InMemoryPromptRegistry
from sorvex.infrastructure.prompts.in_memory_registry import _DEFAULT_PROMPTS
from sorvex.shared.errors import PromptError
from sorvex.shared.result import Err, Ok

BUILT_IN = {
    "default-rag": "You are a helpful assistant. Answer the user's question using ONLY the provided context. "
    "If the context does not contain enough information, say so.",
    "memory-summarizer-v1": "Summarise the conversation history into a single concise paragraph that captures the "
    "key topics discussed.",
}


@pytest.mark.parametrize("name", list(BUILT_IN))
def test_built_in_prompts_are_shared_between_registries(name):
    first, second = InMemoryPromptRegistry().get(name), InMemoryPromptRegistry().get(name)
    assert type(first) is Ok and first.value is second.value
    assert first.value == PromptTemplate(name=name, template=BUILT_IN[name], variables=[])
    assert first.value.format() == BUILT_IN[name]


@pytest.mark.parametrize(
    "registered, name, available",
    [
        ((), "missing", "['default-rag', 'memory-summarizer-v1']"),
        ((), "Default-RAG", "['default-rag', 'memory-summarizer-v1']"),
        ((), "", "['default-rag', 'memory-summarizer-v1']"),
        (("a",), "missing", "['a', 'default-rag', 'memory-summarizer-v1']"),
    ],
)
def test_a_miss_is_an_err_listing_the_sorted_names(registered, name, available):
    registry = InMemoryPromptRegistry()
    for n in registered:
        registry.register(PromptTemplate(name=n, template="t"))
    result = registry.get(name)
    assert type(result) is Err and type(result.error) is PromptError
    assert str(result.error) == f"Prompt '{name}' not found. Available: {available}"


def test_register_stores_the_callers_object_in_this_registry_only():
    registry, other = InMemoryPromptRegistry(), InMemoryPromptRegistry()
    mine = PromptTemplate(name="default-rag", template="Mine.")
    assert registry.register(mine) is None
    assert registry.get("default-rag").value is mine
    assert other.get("default-rag").value is _DEFAULT_PROMPTS[0]
    assert sorted(registry._store) == ["default-rag", "memory-summarizer-v1"]
    assert [p.name for p in _DEFAULT_PROMPTS] == list(BUILT_IN)


def test_documentation():
    assert InMemoryPromptRegistry.__doc__ == (
        "Prompt registry backed by an in-memory dict.\n\n"
        "Pre-seeded with default RAG prompts; zero external setup required.\n"
        "SRP: get/register PromptTemplate by name. Pattern: Strategy."
    )
