"""TypedRegistry (key -> factory, per category) and the six process-wide AdapterRegistry registries."""

import typing

import pytest

import sorvex.shared.registry as registry
from sorvex.shared.errors import RegistryError
from sorvex.shared.registry import AdapterRegistry, TypedRegistry

CATEGORIES = [
    ("llm", "LLMProvider"),
    ("embedder", "Embedder"),
    ("vector_store", "VectorStore"),
    ("reranker", "Reranker"),
    ("chunker", "Chunker"),
    ("retriever", "Retriever"),
]


class Recorder:
    """A factory that remembers how it was called and returns a fresh product."""

    def __init__(self):
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return object()


def registry_with(*names, label="VectorStore"):
    r = TypedRegistry(label)
    for name in names:
        r.register(name, Recorder())
    return r


def test_a_new_registry_is_empty():
    r = TypedRegistry("Reranker")
    assert r.names() == []
    assert not r.has("cohere") and not r.has("")
    with pytest.raises(RegistryError) as raised:
        r.create("cohere")
    assert str(raised.value) == "Unknown Reranker 'cohere'. Available: []"


@pytest.mark.parametrize(
    ("registered", "asked", "message"),
    [
        (["a", "b"], "nosuch", "Unknown VectorStore 'nosuch'. Available: ['a', 'b']"),
        (
            ["chroma", "in-memory", "milvus", "pgvector", "pinecone", "qdrant", "weaviate"],
            "nosuch",
            "Unknown VectorStore 'nosuch'. Available: "
            "['chroma', 'in-memory', 'milvus', 'pgvector', 'pinecone', 'qdrant', 'weaviate']",
        ),
        # The asked name enters as plain text; the list uses the interpreter's quoting of each name.
        (["x"], "it's", """Unknown VectorStore 'it's'. Available: ['x']"""),
        (["it's"], "q", """Unknown VectorStore 'q'. Available: ["it's"]"""),
        (['say "hi"'], "q", """Unknown VectorStore 'q'. Available: ['say "hi"']"""),
        (["""both ' and \""""], "q", r"""Unknown VectorStore 'q'. Available: ['both \' and "']"""),
        (
            ["back\\slash", "new\nline"],
            "tab\there",
            "Unknown VectorStore 'tab\there'. Available: ['back\\\\slash', 'new\\nline']",
        ),
        (["b", "a"], 7, "Unknown VectorStore '7'. Available: ['a', 'b']"),
        (["a\ud800"], "x\udfff", "Unknown VectorStore 'x\udfff'. Available: ['a\\ud800']"),
    ],
)
def test_unknown_names_list_the_available_ones(registered, asked, message):
    r = registry_with(*registered)
    with pytest.raises(RegistryError) as raised:
        r.create(asked)
    assert str(raised.value) == message
    assert r.names() == sorted(registered)


def test_the_label_enters_as_plain_text():
    with pytest.raises(RegistryError, match=r"^Unknown It's \[odd\] 'x'\. Available: \[\]$"):
        TypedRegistry("It's [odd]").create("x")


def test_registering_twice_keeps_one_entry_and_the_later_factory():
    first, later = Recorder(), Recorder()
    r = TypedRegistry("Embedder")
    r.register("openai", first)
    r.register("openai", later)
    assert r.names() == ["openai"]
    r.create("openai")
    assert (len(first.calls), len(later.calls)) == (0, 1)


def test_names_sort_by_code_point_and_return_a_copy():
    r = registry_with("noop", "cross-encoder", "b", "B", "a", "Z")
    names = r.names()
    assert names == ["B", "Z", "a", "b", "cross-encoder", "noop"]
    names.clear()
    assert r.names() == ["B", "Z", "a", "b", "cross-encoder", "noop"]


@pytest.mark.parametrize(
    "kwargs",
    [{}, {"model": "m", "dimensions": 3}, {"api_key": None, "timeout": 0}, {"label": "x", "factory": 1}],
)
def test_create_calls_the_factory_with_exactly_the_keyword_arguments(kwargs):
    factory = Recorder()
    r = TypedRegistry("LLMProvider")
    r.register("openai", factory)
    product = r.create("openai", **kwargs)
    assert factory.calls == [((), kwargs)]
    assert r.create(name="openai") is not product  # a new product on every call


def test_create_returns_the_product_unchanged():
    product = ["the product"]
    r = TypedRegistry("Chunker")
    r.register("text", lambda: product)
    assert r.create("text") is product


class Adapter:
    def __init__(self, model="default"):
        self.model = model


def test_the_factorys_own_type_error_reaches_the_caller_unwrapped():
    r = TypedRegistry("Embedder")
    r.register("local", Adapter)
    assert r.create("local").model == "default"
    with pytest.raises(TypeError, match=r"got an unexpected keyword argument 'temperature'") as raised:
        r.create("local", temperature=0.1)
    assert not isinstance(raised.value, RegistryError)


@pytest.mark.parametrize(
    ("args", "kwargs", "message"),
    [
        (("x",), {"name": "y"}, "TypedRegistry.create() got multiple values for argument 'name'"),
        (("x", "extra"), {}, "TypedRegistry.create() takes 2 positional arguments but 3 were given"),
        ((), {}, "TypedRegistry.create() missing 1 required positional argument: 'name'"),
        ((), {"model": "m"}, "TypedRegistry.create() missing 1 required positional argument: 'name'"),
    ],
)
def test_call_shapes_create_rejects_before_calling_the_factory(args, kwargs, message):
    factory = Recorder()
    r = TypedRegistry("Reranker")
    r.register("x", factory)
    with pytest.raises(TypeError) as raised:
        r.create(*args, **kwargs)
    assert str(raised.value) == message
    assert factory.calls == []


def test_a_none_factory_is_stored_but_cannot_create():
    r = TypedRegistry("Retriever")
    r.register("hybrid", None)
    assert r.has("hybrid")
    assert r.names() == ["hybrid"]
    with pytest.raises(RegistryError, match=r"^Unknown Retriever 'hybrid'\. Available: \['hybrid'\]$"):
        r.create("hybrid")


def test_registries_with_the_same_label_are_independent():
    one, two = TypedRegistry("LLMProvider"), TypedRegistry("LLMProvider")
    one.register("a", Recorder())
    assert (one.names(), two.names()) == (["a"], [])
    assert one._label == "LLMProvider" and one._factories is not two._factories


def test_registry_is_generic_over_its_product_type():
    assert TypedRegistry.__orig_bases__ == (typing.Generic[registry.T],)
    assert typing.get_args(TypedRegistry[int]) == (int,)
    assert TypedRegistry.__doc__.startswith("Maps string keys to factories that produce instances of T.")
    assert "Pattern: Registry." in TypedRegistry.__doc__


@pytest.mark.parametrize(("category", "label"), CATEGORIES)
def test_each_category_has_one_process_wide_registry(category, label):
    op = getattr(AdapterRegistry, category)
    assert op() is op()
    assert isinstance(op(), TypedRegistry)
    assert op()._label == label
    assert vars(AdapterRegistry)["_" + category] is op()


def test_adapter_registry_declares_its_operations_in_order():
    public = [name for name in vars(AdapterRegistry) if not name.startswith("_")]
    assert public == [category for category, _ in CATEGORIES]
    assert AdapterRegistry.__doc__.startswith("Global registries keyed by adapter category.")
    assert AdapterRegistry.__doc__.endswith("Infrastructure adapters self-register at import time.")


def test_a_registration_through_a_category_is_seen_by_later_callers():
    key = "test-only-store"
    AdapterRegistry.vector_store().register(key, Adapter)
    try:
        assert AdapterRegistry.vector_store().has(key)
        assert AdapterRegistry.vector_store().create(key, model="m").model == "m"
        assert not AdapterRegistry.retriever().has(key)
    finally:
        del AdapterRegistry.vector_store()._factories[key]


def test_the_module_names():
    public = {name for name in vars(registry) if not name.startswith("_")}
    assert public == {"TypedRegistry", "AdapterRegistry", "T"}
    assert registry.__doc__ is None
