"""The module tree served from the one extension module: sys.modules, names, module paths, import failures."""

import importlib
import inspect
import pickle
import sys
import types

import pytest

import sorvex
import sorvex.shared as shared

SHARED_ALL = [
    "SorvexError", "ConfigError", "GraphConfigError", "GraphError", "GraphRecursionError", "PipelineError",
    "RetrievalError", "GenerationError", "EmbeddingError", "VectorStoreError", "RerankError", "ChunkingError",
    "PromptError", "RouterError", "CheckpointError", "RegistryError",
    "PipelineEventBus", "NodeStarted", "NodeCompleted", "StageStarted", "StageCompleted", "ConditionalRouteSelected",
    "GraphCompleted", "CheckpointSaveFailedWarning", "LLMFallbackEvent", "RetrievalCompleted", "RerankCompleted",
    "GenerationCompleted", "PipelineWarning",
    "Ok", "Err", "Result",
    "TypedRegistry", "AdapterRegistry",
]  # fmt: skip

MODULES = [
    ("sorvex.shared", True),
    ("sorvex.shared.errors", False),
    ("sorvex.shared.events", False),
    ("sorvex.shared.result", False),
    ("sorvex.shared.registry", False),
    ("sorvex.shared.singleton", False),
]

# The classes each module defines (StageStarted and StageCompleted are second names of two of them).
CLASSES = {
    "sorvex.shared.errors": SHARED_ALL[:16],
    "sorvex.shared.events": [
        "NodeStarted", "NodeCompleted", "ConditionalRouteSelected", "GraphCompleted", "CheckpointSaveFailedWarning",
        "LLMFallbackEvent", "RetrievalCompleted", "RerankCompleted", "GenerationCompleted", "PipelineWarning",
        "PipelineEventBus",
    ],
    "sorvex.shared.result": ["Ok", "Err"],
    "sorvex.shared.registry": ["TypedRegistry", "AdapterRegistry"],
    "sorvex.shared.singleton": ["SingletonMeta"],
}  # fmt: skip

# Every C++ method of the kernel with the parameters of the def it stands for.
SIGNATURES = [
    ("sorvex.shared.events", "PipelineEventBus", "__init__", "(self)"),
    ("sorvex.shared.events", "PipelineEventBus", "subscribe", "(self, event_type, handler)"),
    ("sorvex.shared.events", "PipelineEventBus", "unsubscribe", "(self, event_type, handler)"),
    ("sorvex.shared.events", "PipelineEventBus", "emit", "(self, event)"),
    ("sorvex.shared.registry", "TypedRegistry", "__init__", "(self, label)"),
    ("sorvex.shared.registry", "TypedRegistry", "register", "(self, name, factory)"),
    ("sorvex.shared.registry", "TypedRegistry", "create", "(self, name, **kwargs)"),
    ("sorvex.shared.registry", "TypedRegistry", "names", "(self)"),
    ("sorvex.shared.registry", "TypedRegistry", "has", "(self, name)"),
    *[("sorvex.shared.registry", "AdapterRegistry", op, "(cls)")
      for op in ("llm", "embedder", "vector_store", "reranker", "chunker", "retriever")],
    ("sorvex.shared.singleton", "SingletonMeta", "__call__", "(cls, *args, **kwargs)"),
]  # fmt: skip


def test_shared_declares_its_34_public_names_in_order():
    assert shared.__all__ == SHARED_ALL
    assert shared.__doc__ is None


def test_shared_takes_in_nothing_but_its_public_names():
    taken = {n for n, v in vars(shared).items() if not n.startswith("_") and not isinstance(v, types.ModuleType)}
    assert taken == set(SHARED_ALL)
    namespace = {}
    exec("from sorvex.shared import *", namespace)
    assert set(namespace) - {"__builtins__"} == set(SHARED_ALL)


def test_the_singleton_metaclass_is_reached_through_its_own_module_only():
    from sorvex.shared.singleton import SingletonMeta

    assert SingletonMeta.__module__ == "sorvex.shared.singleton"
    assert not hasattr(shared, "SingletonMeta")
    assert "SingletonMeta" not in shared.__all__


@pytest.mark.parametrize(("name", "package"), MODULES)
def test_modules_are_registered_under_their_dotted_names(name, package):
    module = importlib.import_module(name)
    assert sys.modules[name] is module
    assert module.__name__ == module.__spec__.name == name
    assert hasattr(module, "__path__") is package
    parent, _, last = name.rpartition(".")
    assert getattr(sys.modules[parent], last) is module
    assert module.__package__ == (name if package else parent)


def test_the_root_is_a_package():
    assert sorvex.__path__ == []
    assert sorvex.__name__ == "sorvex"


@pytest.mark.parametrize("name", ["sorvex.nosuch", "sorvex.shared.nosuch", "sorvex.shared.errors.deeper"])
def test_a_module_the_library_does_not_have_is_not_found(name):
    with pytest.raises(ModuleNotFoundError) as raised:
        importlib.import_module(name)
    assert raised.value.name in (name, name.rpartition(".")[0])
    assert name not in sys.modules


@pytest.mark.parametrize(("module_name", "class_names"), CLASSES.items())
def test_every_class_lives_at_its_module_path(module_name, class_names):
    module = importlib.import_module(module_name)
    defined = {n for n, v in vars(module).items() if isinstance(v, type) and v.__module__ == module_name}
    assert defined - {"StageStarted", "StageCompleted"} == set(class_names)
    for name in class_names:
        cls = getattr(module, name)
        assert (cls.__module__, cls.__qualname__, cls.__name__) == (module_name, name, name)


@pytest.mark.parametrize(("module_name", "class_name", "method", "signature"), SIGNATURES)
def test_methods_are_named_after_their_class_and_bind_like_a_def(module_name, class_name, method, signature):
    cls = getattr(importlib.import_module(module_name), class_name)
    function = vars(cls)[method]
    function = getattr(function, "__func__", function)  # a class-level operation
    assert (function.__module__, function.__qualname__, function.__name__) == (
        module_name,
        f"{class_name}.{method}",
        method,
    )
    assert str(inspect.signature(function)) == signature

    # The same call shapes that a def with these parameters rejects are rejected with the same text.
    namespace = {}
    exec(f"def {method}{signature}: pass", namespace)
    twin = namespace[method]
    twin.__qualname__ = function.__qualname__
    shapes = [((), {}), ((1,), {}), ((1, 2), {}), ((1, 2, 3), {}), ((1, 2, 3, 4), {}),
              ((1,), {"bogus": 1}), ((1,), {"nam": 1}), ((), {"self": 1}),
              ((1, 2), {"name": 3}), ((1,), {"name": 2, "label": 3})]  # fmt: skip
    checked = 0
    for args, kwargs in shapes:
        try:
            twin(*args, **kwargs)
        except TypeError as expected:
            with pytest.raises(TypeError) as raised:
                function(*args, **kwargs)
            assert str(raised.value) == str(expected)
            checked += 1
    assert checked > 0


def test_the_kernel_package_loads_its_modules_in_order(run_python):
    loaded = run_python(
        """
        import sys
        import sorvex.shared
        print(" ".join(name for name in sys.modules if name.startswith("sorvex.shared")))
        """
    )
    # In load order; the import system files a package again after its body ran, so it comes after its
    # modules. The singleton module is not part of the package; an adapter that needs it loads it later.
    assert loaded.split()[:5] == [
        "sorvex.shared.errors",
        "sorvex.shared.events",
        "sorvex.shared.result",
        "sorvex.shared.registry",
        "sorvex.shared",
    ]


def test_a_module_whose_init_fails_is_removed_and_the_error_reaches_the_importer(run_python):
    # Blocking a module that sorvex.shared's init imports makes that init fail, as a broken dependency would.
    out = run_python(
        """
        import sys
        import sorvex
        # Forget the loaded kernel package, then load it again with one of its modules blocked.
        for name in ("sorvex.shared", "sorvex.shared.errors"):
            del sys.modules[name]
        del sorvex.shared
        sys.modules["sorvex.shared.errors"] = None
        for attempt in range(2):
            try:
                import sorvex.shared
            except ImportError as error:
                print(type(error).__name__, error.name)
            assert "sorvex.shared" not in sys.modules
            assert not hasattr(sorvex, "shared")
        del sys.modules["sorvex.shared.errors"]
        import sorvex.shared
        print(len(sorvex.shared.__all__))
        """
    )
    assert out.splitlines() == [
        "ModuleNotFoundError sorvex.shared.errors",
        "ModuleNotFoundError sorvex.shared.errors",
        "34",
    ]


def records():
    from sorvex.shared import (
        CheckpointSaveFailedWarning,
        ConditionalRouteSelected,
        Err,
        GenerationCompleted,
        GraphCompleted,
        LLMFallbackEvent,
        NodeCompleted,
        NodeStarted,
        Ok,
        PipelineWarning,
        RegistryError,
        RerankCompleted,
        RetrievalCompleted,
    )

    return [
        Ok([1, {"k": None}]),
        Err(RegistryError("Unknown VectorStore 'x'. Available: []")),
        Ok(Err(None)),
        NodeStarted(node_name="retrieve", run_id="r"),
        NodeCompleted(node_name="retrieve", run_id="r", duration_ms=1.5),
        ConditionalRouteSelected(src="grade", selected="generate", run_id="r"),
        GraphCompleted(run_id="r", steps=2, duration_ms=3.0),
        CheckpointSaveFailedWarning(thread_id="t", reason="disk full"),
        LLMFallbackEvent(provider_tried="A", provider_next="B", reason="429", run_id="fallback"),
        RetrievalCompleted(run_id="r", chunks_found=3, duration_ms=1.0),
        RerankCompleted(run_id="r", chunks_in=3, chunks_out=1, duration_ms=1.0),
        GenerationCompleted(run_id="r", tokens_used=10, duration_ms=1.0),
        PipelineWarning(message="Retrieval failed: timeout", stage="RetrieverStage"),
    ]


def test_records_unpickle_in_a_separate_process(run_python):
    originals = records()
    out = run_python(
        """
        import pickle, sys
        for record in pickle.load(sys.stdin.buffer):
            print(repr(record))
        """,
        stdin=pickle.dumps(originals),
    )
    assert out.splitlines() == [repr(record) for record in originals]
