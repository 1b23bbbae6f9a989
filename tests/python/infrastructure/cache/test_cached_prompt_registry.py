"""CachedPromptRegistry: freshness against a driven clock, what is cached, identity of results, registration
and the cache-management operations."""

import pytest

import sorvex.infrastructure.cache as cache_package
import sorvex.infrastructure.cache.cached_prompt_registry as module
from sorvex.domain.entities import PromptTemplate
from sorvex.infrastructure.cache import CachedPromptRegistry
from sorvex.infrastructure.prompts import FilePromptRegistry, InMemoryPromptRegistry
from sorvex.shared.result import Err, Ok


class Clock:
    """The module's monotonic clock, set by hand; counts its readings."""

    def __init__(self, now):
        self.now = now
        self.reads = 0

    def __call__(self):
        self.reads += 1
        return self.now


class Recording:
    """A real in-memory registry that records the calls and results passing through it."""

    def __init__(self):
        self.registry = InMemoryPromptRegistry()
        self.gets = []
        self.results = []
        self.registered = []

    def get(self, name):
        self.gets.append(name)
        self.results.append(self.registry.get(name))
        return self.results[-1]

    def register(self, template):
        self.registered.append(template)
        self.registry.register(template)

    def forget(self, name):
        del self.registry._store[name]


@pytest.fixture
def clock(monkeypatch):
    driven = Clock(1000.0)
    monkeypatch.setattr(module, "_monotonic", driven)
    return driven


@pytest.fixture
def inner():
    return Recording()


@pytest.mark.parametrize("start", [1000.0, 1000], ids=["float-clock", "int-clock"])
@pytest.mark.parametrize(
    "ttl, age, asks_again",
    [(300, 299.9, False), (300, 300, True), (300, 300.5, True), (300.0, 299.9, False), (300.0, 300, True),
     (0.25, 0.125, False), (0.25, 0.25, True)],
)  # fmt: skip
def test_an_entry_is_fresh_while_younger_than_the_ttl(clock, inner, start, ttl, age, asks_again):
    clock.now = start
    registry = CachedPromptRegistry(inner, ttl)
    stored = registry.get("default-rag")
    assert registry._cache["default-rag"] == (stored.value, start)
    clock.now = start + age
    registry.get("default-rag")
    assert inner.gets == ["default-rag", "default-rag"][: 1 + asks_again]


def test_hits_never_extend_an_entry(clock, inner):
    clock.now = 0.0
    registry = CachedPromptRegistry(inner, ttl_seconds=10)
    registry.get("default-rag")
    for t in [5.0, 9.0]:
        clock.now = t
        registry.get("default-rag")
    assert len(inner.gets) == 1 and registry._cache["default-rag"][1] == 0.0
    clock.now = 10.0
    registry.get("default-rag")
    assert len(inner.gets) == 2 and registry._cache["default-rag"][1] == 10.0


@pytest.mark.parametrize("ttl", [0, 0.0, -1, -0.5])
def test_a_ttl_of_zero_or_less_never_expires_and_hits_read_no_clock(clock, inner, ttl):
    registry = CachedPromptRegistry(inner, ttl_seconds=ttl)
    registry.get("default-rag")
    reads = clock.reads
    clock.now = 1e12
    for _ in range(3):
        assert type(registry.get("default-rag")) is Ok
    assert inner.gets == ["default-rag"] and clock.reads == reads
    registry.invalidate("default-rag")
    registry.get("default-rag")
    registry.clear_cache()
    registry.get("default-rag")
    assert len(inner.gets) == 3


def test_a_miss_returns_the_inner_result_and_a_hit_a_new_ok_of_the_same_template(clock, inner):
    registry = CachedPromptRegistry(inner)
    miss = registry.get("default-rag")
    hit = registry.get("default-rag")
    assert miss is inner.results[0]
    assert type(hit) is Ok and hit is not miss and hit.value is miss.value


def test_an_err_is_returned_as_is_and_not_cached(clock, inner):
    registry = CachedPromptRegistry(inner)
    first = registry.get("nope")
    assert type(first) is Err and first is inner.results[0]
    assert registry.cache_size() == 0
    registry.get("nope")
    assert inner.gets == ["nope", "nope"]


def test_a_stale_entry_is_not_served_when_the_inner_registry_now_fails(clock, inner):
    registry = CachedPromptRegistry(inner, ttl_seconds=60)
    inner.register(PromptTemplate(name="p", template="old"))
    old = registry.get("p").value
    inner.forget("p")
    clock.now += 60
    for _ in range(2):
        result = registry.get("p")
        assert type(result) is Err and result is inner.results[-1]
    assert registry.cache_size() == 1 and registry._cache["p"][0] is old  # kept, counted, never served
    assert inner.gets == ["p", "p", "p"]
    inner.register(PromptTemplate(name="p", template="new"))
    assert registry.get("p").value.template == "new" and registry._cache["p"] == (inner.results[-1].value, 1060.0)


def test_an_entry_is_stored_under_the_name_asked_for(clock, inner):
    inner.registry._store["a"] = PromptTemplate(name="b", template="answered for a")
    registry = CachedPromptRegistry(inner)
    assert registry.get("a").value.name == "b"
    assert list(registry._cache) == ["a"]
    assert registry.get("a").value.template == "answered for a" and inner.gets == ["a"]


def test_register_goes_to_the_inner_registry_first_then_to_the_cache(clock, inner):
    registry = CachedPromptRegistry(inner, ttl_seconds=30)
    template = PromptTemplate(name="mine", template="t")
    assert registry.register(template) is None
    assert inner.registered == [template] and registry._cache["mine"] == (template, 1000.0)
    clock.now = 1029.9
    assert registry.get("mine").value is template and inner.gets == []
    clock.now = 1030.0
    assert registry.get("mine").value is template and inner.gets == ["mine"]


def test_errors_of_the_inner_registry_pass_through_and_cache_nothing(clock):
    class Failing:
        def get(self, name):
            raise LookupError(name)

        def register(self, template):
            raise PermissionError("read-only")

    registry = CachedPromptRegistry(Failing())
    with pytest.raises(PermissionError, match="read-only"):
        registry.register(PromptTemplate(name="p", template="t"))
    with pytest.raises(LookupError):
        registry.get("p")
    assert registry.cache_size() == 0


def test_invalidate_clear_cache_and_cache_size(clock, inner):
    registry = CachedPromptRegistry(inner)
    registry.get("default-rag")
    registry.get("memory-summarizer-v1")
    registry.get("absent")
    assert registry.cache_size() == 2
    assert registry.invalidate("default-rag") is None
    assert registry.invalidate("never-cached") is None
    assert registry.cache_size() == 1
    registry.get("default-rag")
    assert inner.gets.count("default-rag") == 2
    assert registry.clear_cache() is None and registry.cache_size() == 0 and registry._cache == {}


def test_construction_stores_its_arguments_and_touches_nothing():
    sentinel = object()  # nothing is called on the wrapped registry
    registry = CachedPromptRegistry(sentinel)
    assert registry._inner is sentinel and registry._ttl == 300 and registry._cache == {}
    assert CachedPromptRegistry(inner=sentinel, ttl_seconds=2.5)._ttl == 2.5


def test_wrapping_a_file_registry(tmp_path, clock):
    (tmp_path / "p.yaml").write_text("name: p\ntemplate: from file\n")
    files = FilePromptRegistry(str(tmp_path))
    registry = CachedPromptRegistry(files, ttl_seconds=5)
    assert registry.get("p").value is files._cache["p"]
    assert type(registry.get("q")) is Err and registry.cache_size() == 1


def test_the_default_clock_is_the_monotonic_clock():
    import time

    assert module._monotonic is time.monotonic
    registry = CachedPromptRegistry(InMemoryPromptRegistry())
    before = time.monotonic()
    registry.get("default-rag")
    assert before <= registry._cache["default-rag"][1] <= time.monotonic()


def test_package_and_documentation():
    assert cache_package.__all__ == ["CachedEmbedder", "CachedPromptRegistry"]
    assert CachedPromptRegistry.__module__ == "sorvex.infrastructure.cache.cached_prompt_registry"
    assert CachedPromptRegistry.__bases__ == (object,)
    assert CachedPromptRegistry.__doc__ == "Decorator that caches prompt lookups with a configurable TTL."
    assert CachedPromptRegistry.invalidate.__doc__ == "Force the next get() to re-fetch from the inner registry."
    assert "_monotonic" in module.__doc__


def test_import_sorvex_does_not_load_the_cache_package(run_python):
    out = run_python("""
        import sys
        import sorvex
        import sorvex.infrastructure
        import sorvex.infrastructure.prompts
        print(sorted(name for name in sys.modules if name.startswith("sorvex.infrastructure.cache")))
        import sorvex.infrastructure.cache
        print(sorted(name for name in sys.modules if name.startswith("sorvex.infrastructure.cache")))
    """)
    assert out.splitlines() == [
        "[]",
        "['sorvex.infrastructure.cache', 'sorvex.infrastructure.cache.cached_embedder', "
        "'sorvex.infrastructure.cache.cached_prompt_registry']",
    ]
