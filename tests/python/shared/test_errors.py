"""The error hierarchy: one base, fifteen families, each an ordinary exception class."""

import pickle

import pytest

import sorvex.shared.errors as errors
from sorvex.shared.errors import (
    ConfigError,
    EmbeddingError,
    GraphConfigError,
    GraphError,
    GraphRecursionError,
    RegistryError,
    RerankError,
    RetrievalError,
    SorvexError,
    VectorStoreError,
)

# Declaration order: class name, base name, documentation text.
HIERARCHY = [
    ("SorvexError", "Exception", "Base error for all sorvex failures."),
    ("ConfigError", "SorvexError", "Invalid configuration."),
    ("GraphConfigError", "ConfigError", "Invalid graph structure detected at compile time."),
    ("GraphError", "SorvexError", "Graph execution failed."),
    ("GraphRecursionError", "GraphError", "Graph exceeded max_steps without reaching END."),
    ("PipelineError", "SorvexError", "Generic pipeline execution failure."),
    ("RetrievalError", "SorvexError", "Retrieval stage failure."),
    ("GenerationError", "SorvexError", "LLM generation failure."),
    ("EmbeddingError", "SorvexError", "Embedder failure."),
    ("VectorStoreError", "SorvexError", "Vector store operation failure."),
    ("RerankError", "SorvexError", "Reranker failure."),
    ("ChunkingError", "SorvexError", "Chunker failure."),
    ("PromptError", "SorvexError", "Prompt registry lookup failure."),
    ("RouterError", "SorvexError", "Router failure."),
    ("CheckpointError", "SorvexError", "Checkpointer I/O failure."),
    ("RegistryError", "SorvexError", "Unknown name in a TypedRegistry lookup."),
]
ALL = [getattr(errors, name) for name, _, _ in HIERARCHY]


def test_the_module_defines_the_sixteen_classes_and_nothing_else():
    public = [name for name in vars(errors) if not name.startswith("_")]
    assert public == [name for name, _, _ in HIERARCHY]
    assert not hasattr(errors, "__all__")
    assert errors.__doc__ is None


@pytest.mark.parametrize(("name", "base", "doc"), HIERARCHY)
def test_each_class_has_one_base_and_its_documentation(name, base, doc):
    cls = getattr(errors, name)
    expected_base = Exception if base == "Exception" else getattr(errors, base)
    assert cls.__bases__ == (expected_base,)
    assert cls.__doc__ == doc
    assert (cls.__module__, cls.__qualname__) == ("sorvex.shared.errors", name)
    assert "__init__" not in vars(cls)


@pytest.mark.parametrize(
    ("error", "families", "not_families"),
    [
        (GraphConfigError("x"), [ConfigError, SorvexError, Exception], [GraphError]),
        (GraphRecursionError("x"), [GraphError, SorvexError], [ConfigError]),
        (RegistryError("x"), [SorvexError], [ConfigError]),
        (RerankError("x"), [SorvexError], [RetrievalError]),
        (EmbeddingError("x"), [SorvexError], [VectorStoreError]),
    ],
)
def test_branches_are_caught_through_their_bases_only(error, families, not_families):
    for family in families:
        assert isinstance(error, family)
    for other in not_families:
        assert not isinstance(error, other)


@pytest.mark.parametrize("cls", ALL)
def test_no_error_is_caught_by_a_handler_for_an_interpreter_family(cls):
    with pytest.raises(cls):
        try:
            raise cls("boom")
        except (ValueError, KeyError, TypeError, RuntimeError):
            pytest.fail("caught by a handler for an interpreter family")
    assert issubclass(cls, Exception)


@pytest.mark.parametrize("cls", ALL)
def test_text_form_is_the_message_and_never_the_documentation(cls):
    assert str(cls("disk full")) == "disk full"
    assert str(cls()) == ""
    assert cls("a", 2).args == ("a", 2)
    assert repr(cls("x")) == f"{cls.__name__}('x')"


@pytest.mark.parametrize("cls", ALL)
def test_errors_pickle_by_module_path(cls):
    copied = pickle.loads(pickle.dumps(cls("lost")))
    assert type(copied) is cls
    assert copied.args == ("lost",)
