"""CachedEmbedder: keys, freshness against a driven clock, eviction order, batches with duplicates,
query/document sharing, identity of the vectors handed out, failures of the wrapped embedder, and inputs
that try to break the index."""

import asyncio
import gc
import hashlib

import pytest

import sorvex.infrastructure.cache.cached_embedder as module
from sorvex.domain.interfaces.embedder import BaseEmbedder
from sorvex.infrastructure.cache import CachedEmbedder
from sorvex.shared.errors import EmbeddingError
from sorvex.shared.result import Err, Ok

from ..contract_kit import Vendor
from ..embedders.contract import EmbedderContract


class Clock:
    def __init__(self, now=100.0):
        self.now = now

    def __call__(self):
        return self.now


class Inner(BaseEmbedder):
    """A wrapped embedder that records its calls; each answer is a new list per text."""

    def __init__(self):
        self.queries = []
        self.batches = []
        self.answer = None  # a Result to return instead of vectors

    @staticmethod
    def vector(text):
        return [float(len(text)), float(sum(map(ord, text)) % 101)]

    async def embed_query(self, text):
        self.queries.append(text)
        return self.answer if self.answer is not None else Ok(self.vector(text))

    async def embed_documents(self, texts):
        self.batches.append(list(texts))
        return self.answer if self.answer is not None else Ok([self.vector(t) for t in texts])


@pytest.fixture
def clock(monkeypatch):
    driven = Clock()
    monkeypatch.setattr(module, "_monotonic", driven)
    return driven


@pytest.fixture
def inner():
    return Inner()


class Controlled(Inner):
    """An inner embedder whose next call can be made to fail once, or to wait until released."""

    def __init__(self):
        super().__init__()
        self.failure = None
        self.gate = None
        self.reached = False

    async def _answer(self, vectors):
        self.reached = True
        if self.gate is not None:
            await self.gate.wait()
        failure, self.failure = self.failure, None
        return failure if failure is not None else Ok(vectors)

    async def embed_query(self, text):
        return await self._answer(self.vector(text))

    async def embed_documents(self, texts):
        return await self._answer([self.vector(t) for t in texts])


@pytest.fixture
def embedder():
    inner = Controlled()

    def fail(text):
        inner.failure = Err(EmbeddingError(text))

    def hold():
        inner.gate, inner.reached = asyncio.Event(), False

        def release():
            inner.gate.set()
            inner.gate = None

        return release

    return Vendor(cls=CachedEmbedder, make=lambda: CachedEmbedder(inner), fail=fail, hold=hold,
                  started=lambda: inner.reached)


class TestContract(EmbedderContract):
    pass


def test_the_package_loads_the_embedder_first_and_exports_both(run_python):
    out = run_python(
        """
        import sys, sorvex.infrastructure.cache as cache
        names = [n for n in sys.modules if n.startswith("sorvex.infrastructure.cache.")]
        print(cache.__all__, names)
        """
    )
    assert out.strip() == (
        "['CachedEmbedder', 'CachedPromptRegistry'] "
        "['sorvex.infrastructure.cache.cached_embedder', 'sorvex.infrastructure.cache.cached_prompt_registry']"
    )


@pytest.mark.parametrize("text", ["", "hello", "\u00e9t\u00e9 \u2603 \U0001f600", "x" * 5000])
def test_key_is_the_sha256_hex_of_the_utf8_bytes(inner, text):
    assert CachedEmbedder(inner)._key(text) == hashlib.sha256(text.encode("utf-8")).hexdigest()


@pytest.mark.parametrize(
    "bad, text",
    [(b"bytes", "texts must be str, not bytes"), (None, "texts must be str, not NoneType"),
     ("lone \ud800", "surrogates not allowed")],
)
@pytest.mark.asyncio
async def test_a_text_that_cannot_be_hashed_is_an_err_before_the_wrapped_embedder_is_asked(inner, bad, text):
    cached = CachedEmbedder(inner)
    for result in (await cached.embed_documents(["fine", bad]), await cached.embed_query(bad)):
        assert isinstance(result, Err) and type(result.error) is EmbeddingError and text in str(result.error)
    assert inner.batches == [] and inner.queries == [] and cached.cache_size() == 0
    assert await cached.embed_query("fine") == Ok(Inner.vector("fine"))  # and it stays usable


@pytest.mark.asyncio
async def test_texts_that_are_not_iterable_are_an_err(inner):
    result = await CachedEmbedder(inner).embed_documents(5)
    assert isinstance(result, Err) and type(result.error) is EmbeddingError and "not iterable" in str(result.error)


@pytest.mark.parametrize("max_size, error", [(0, ValueError), (-5, ValueError), (1.5, TypeError), ("10", TypeError)])
def test_max_size_below_one_or_not_an_integer_is_refused(inner, max_size, error):
    with pytest.raises(error, match="max_size"):
        CachedEmbedder(inner, max_size=max_size)


def test_constructor_defaults_and_no_other_keywords(inner):
    cached = CachedEmbedder(inner)
    assert isinstance(cached, BaseEmbedder)
    assert (cached._inner, cached._ttl, cached._max_size, cached.cache_size()) == (inner, 0, 10000, 0)
    with pytest.raises(TypeError):
        CachedEmbedder(inner, ttl=5)


@pytest.mark.asyncio
async def test_empty_batch_asks_nothing(inner):
    assert await CachedEmbedder(inner).embed_documents([]) == Ok([])
    assert inner.batches == []


@pytest.mark.asyncio
async def test_hits_hand_out_the_stored_vectors_themselves_in_input_order(inner, clock):
    cached = CachedEmbedder(inner)
    first = await cached.embed_documents(["a", "bb", "ccc"])
    again = await cached.embed_documents(["ccc", "a", "bb", "a"])
    assert inner.batches == [["a", "bb", "ccc"]]
    a, bb, ccc = first.value
    assert [id(v) for v in again.value] == [id(ccc), id(a), id(bb), id(a)]


@pytest.mark.asyncio
async def test_a_batch_with_a_repeated_missing_text(inner, clock):
    cached = CachedEmbedder(inner)
    distinct = []

    async def embed_documents(texts):
        inner.batches.append(list(texts))
        distinct[:] = [[float(i)] for i in range(len(texts))]
        return Ok(list(distinct))

    inner.embed_documents = embed_documents
    result = await cached.embed_documents(["x", "y", "x"])
    assert inner.batches == [["x", "y", "x"]]
    assert result.value == [[0.0], [1.0], [2.0]] and result.value[0] is distinct[0]
    assert cached.cache_size() == 2
    assert (await cached.embed_query("x")).value is distinct[2]  # the one stored last
    assert inner.queries == []


@pytest.mark.asyncio
async def test_queries_and_documents_share_entries(inner, clock):
    cached = CachedEmbedder(inner)
    stored = (await cached.embed_documents(["doc"])).value[0]
    assert (await cached.embed_query("doc")).value is stored
    queried = (await cached.embed_query("question")).value
    assert (await cached.embed_documents(["question"])).value[0] is queried
    assert inner.queries == ["question"] and inner.batches == [["doc"]]


@pytest.mark.asyncio
async def test_only_missing_texts_are_sent_in_one_batch(inner, clock):
    cached = CachedEmbedder(inner)
    await cached.embed_documents(["a", "c"])
    result = await cached.embed_documents(["a", "b", "c", "d"])
    assert inner.batches[-1] == ["b", "d"]
    assert result == Ok([Inner.vector(t) for t in "abcd"])


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "ttl, age, fresh",
    [(10, 9.999, True), (10, 10, False), (10, 11, False), (0.5, 0.25, True), (0, 1e9, True), (-1, 1e9, True)],
)
async def test_freshness_boundary(inner, clock, ttl, age, fresh):
    for operation, arg in (("embed_query", "t"), ("embed_documents", ["t"])):
        cached = CachedEmbedder(inner, ttl_seconds=ttl)
        clock.now = 100.0
        await cached.embed_query("t")
        clock.now = 100.0 + age
        assert cached._is_fresh(100.0) is fresh
        await getattr(cached, operation)(arg)
    assert inner.queries == ["t", "t"] if fresh else ["t", "t", "t"]
    assert inner.batches == ([] if fresh else [["t"]])


@pytest.mark.asyncio
async def test_a_failed_refresh_of_a_stale_entry_keeps_it(inner, clock):
    cached = CachedEmbedder(inner, ttl_seconds=5)
    await cached.embed_documents(["t"])
    clock.now += 5
    failure = Err(EmbeddingError("down"))
    inner.answer = failure
    assert await cached.embed_query("t") is failure
    assert await cached.embed_documents(["t", "u"]) is failure
    assert cached.cache_size() == 1
    inner.answer = None
    assert await cached.embed_query("t") == Ok(Inner.vector("t"))
    assert inner.queries == ["t", "t"]


@pytest.mark.asyncio
async def test_at_the_cap_the_oldest_stored_goes_even_when_just_read(inner, clock):
    cached = CachedEmbedder(inner, max_size=3)
    for text in "abc":
        await cached.embed_query(text)
        clock.now += 1
    await cached.embed_query("a")  # a hit: the stored time stays
    await cached.embed_query("d")
    assert cached.cache_size() == 3
    await cached.embed_documents(["b", "c", "d"])
    await cached.embed_query("a")
    assert inner.queries == ["a", "b", "c", "d", "a"] and inner.batches == []


@pytest.mark.asyncio
async def test_refreshing_a_stale_entry_at_the_cap_also_evicts_the_oldest(inner, clock):
    cached = CachedEmbedder(inner, ttl_seconds=10, max_size=3)
    for text in "abc":
        await cached.embed_query(text)
        clock.now += 4
    await cached.embed_query("b")  # stored at 104, now 112: fresh, a hit
    clock.now += 3  # b's age 11: stale; a (stored at 100) is the oldest, c (108) is fresh
    await cached.embed_query("b")
    assert cached.cache_size() == 2
    await cached.embed_query("c")
    await cached.embed_query("a")
    assert inner.queries == ["a", "b", "c", "b", "a"]


@pytest.mark.asyncio
async def test_cap_of_one_keeps_the_last_of_a_batch(inner, clock):
    cached = CachedEmbedder(inner, max_size=1)
    assert await cached.embed_documents(["p", "q", "r"]) == Ok([Inner.vector(t) for t in "pqr"])
    assert cached.cache_size() == 1
    await cached.embed_query("r")
    assert inner.queries == []


@pytest.mark.asyncio
async def test_equal_stored_times_evict_the_first_entered(inner, clock):
    cached = CachedEmbedder(inner, max_size=2)
    await cached.embed_documents(["first", "second"])  # one clock reading for both
    await cached.embed_query("third")
    await cached.embed_documents(["second"])
    assert inner.batches == [["first", "second"]]
    await cached.embed_query("first")
    assert inner.queries == ["third", "first"]


@pytest.mark.asyncio
async def test_evict_if_needed_removes_at_most_one(inner, clock):
    cached = CachedEmbedder(inner, max_size=2)
    cached._evict_if_needed()
    await cached.embed_documents(["a"])
    cached._evict_if_needed()
    assert cached.cache_size() == 1
    await cached.embed_documents(["b"])
    cached._evict_if_needed()
    assert cached.cache_size() == 1


@pytest.mark.asyncio
async def test_clear_cache(inner, clock):
    cached = CachedEmbedder(inner)
    await cached.embed_documents(["a", "b"])
    assert cached.clear_cache() is None and cached.cache_size() == 0
    await cached.embed_query("a")
    assert inner.queries == ["a"]


@pytest.mark.asyncio
@pytest.mark.parametrize("returned", [1, 3])
async def test_a_wrong_number_of_vectors_is_an_err_and_stores_nothing(inner, returned):
    cached = CachedEmbedder(inner)
    inner.answer = Ok([[1.0]] * returned)
    result = await cached.embed_documents(["a", "b"])
    assert isinstance(result, Err) and type(result.error) is EmbeddingError
    assert str(result.error) == f"The wrapped embedder returned {returned} vectors for 2 texts."
    assert cached.cache_size() == 0


@pytest.mark.asyncio
async def test_errors_of_the_wrapped_embedder_pass_through(inner):
    cached = CachedEmbedder(inner)

    async def boom(texts):
        raise RuntimeError("inner broke")

    inner.embed_documents = boom
    with pytest.raises(RuntimeError, match="inner broke"):
        await cached.embed_documents(["a"])
    assert cached.cache_size() == 0


@pytest.mark.asyncio
async def test_nothing_runs_before_the_call_is_awaited(inner):
    cached = CachedEmbedder(inner)
    pending = cached.embed_documents([object()])  # hashing would raise
    pending.close()
    pending = cached.embed_query(object())
    pending.close()


@pytest.mark.asyncio
async def test_concurrent_misses_both_ask_and_the_later_store_wins(inner, clock):
    cached = CachedEmbedder(inner)
    gate = asyncio.Event()
    answers = iter([[1.0], [2.0]])

    async def slow(text):
        inner.queries.append(text)
        vector = next(answers)
        await gate.wait()
        return Ok(vector)

    inner.embed_query = slow
    first = asyncio.ensure_future(cached.embed_query("same"))
    second = asyncio.ensure_future(cached.embed_query("same"))
    await asyncio.sleep(0)
    gate.set()
    assert [r.value for r in await asyncio.gather(first, second)] == [[1.0], [2.0]]
    assert inner.queries == ["same", "same"]
    assert (await cached.embed_documents(["same"])).value == [[2.0]]


class Vicious(list):
    """A vector whose destruction uses the cache that holds it."""

    cache = None

    def __del__(self):
        if Vicious.cache is not None:
            Vicious.cache.clear_cache()
            Vicious.cache.cache_size()


@pytest.mark.asyncio
async def test_vectors_whose_destruction_uses_the_cache(inner, clock):
    cached = CachedEmbedder(inner, ttl_seconds=1, max_size=2)
    Vicious.cache = cached
    try:

        async def vicious(texts):
            return Ok([Vicious([1.0]) for _ in texts])

        inner.embed_documents = vicious
        for _ in range(3):
            await cached.embed_documents(["a", "b", "c"])  # evictions drop vicious vectors
            clock.now += 2
            await cached.embed_documents(["a"])  # overwrites a stale vicious vector
        cached.clear_cache()
        gc.collect()
    finally:
        Vicious.cache = None
    assert cached.cache_size() <= 2


@pytest.mark.asyncio
async def test_a_replaced_index_is_refused(inner):
    cached = CachedEmbedder(inner)
    cached._cache = {}
    with pytest.raises(TypeError, match="_cache"):
        await cached.embed_query("a")
    with pytest.raises(TypeError, match="_cache"):
        cached.cache_size()


@pytest.mark.asyncio
async def test_a_list_changed_while_the_wrapped_embedder_runs(inner, clock):
    cached = CachedEmbedder(inner)
    texts = ["a", "b", "c"]

    async def meddling(batch):
        texts.clear()  # the caller's list changes under the call
        return Ok([[float(i)] for i in range(len(batch))])

    inner.embed_documents = meddling
    assert await cached.embed_documents(texts) == Ok([[0.0], [1.0], [2.0]])
