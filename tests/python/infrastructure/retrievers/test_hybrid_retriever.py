"""HybridRetriever: concurrent sub-retrievals fused by reciprocal rank."""

import asyncio
import gc
import warnings

import pytest

from sorvex.domain.entities import Chunk, MetadataFilter
from sorvex.domain.interfaces.retriever import BaseRetriever
from sorvex.infrastructure import retrievers as package
from sorvex.infrastructure.retrievers import HybridRetriever, VectorRetriever
from sorvex.shared.errors import RetrievalError, VectorStoreError
from sorvex.shared.registry import AdapterRegistry
from sorvex.shared.result import Err, Ok

from .contract import RetrieverContract
from .engines import embed_vendor, filled_store, vector_retriever


@pytest.fixture
def retriever(fake_server):
    # Two vector retrievers over one store: a failure must reach both sub-retrievals to fail the fusion.
    store = filled_store()
    return embed_vendor(fake_server, HybridRetriever,
                        lambda: HybridRetriever([vector_retriever(store), vector_retriever(store)]), failures=2)


class TestContract(RetrieverContract):
    pass


def chunk(id, content=None, score=0.0):
    return Chunk(id=id, content=content if content is not None else f"text of {id}", document_id="doc", score=score)


class Fixed(BaseRetriever):
    """Returns `result` (a list of ids or chunks becomes Ok) or raises `raises`; records every call."""

    def __init__(self, result=(), raises=None):
        if isinstance(result, (list, tuple)):
            result = Ok([c if isinstance(c, Chunk) else chunk(c) for c in result])
        self.result, self.raises = result, raises
        self.calls = []

    async def aretrieve(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.raises is not None:
            raise self.raises
        return self.result


def t(k, rank):
    return 1.0 / (k + rank + 1)


def fused(result):
    assert type(result) is Ok
    return [(c.id, c.score) for c in result.value]


# Each row: the id lists of the sub-retrievers, k, and the expected (id, fused score) list. Expected
# scores are summed the way the fusion must sum them: from 0.0, term by term in met order.
RRF_TABLE = [
    pytest.param([["x", "y"], ["y", "z"]], 60,
                 [("y", 0.0 + t(60, 1) + t(60, 0)), ("x", t(60, 0)), ("z", t(60, 1))], id="overlap"),
    pytest.param([["x"], ["z"]], 60, [("x", 1 / 61), ("z", 1 / 61)], id="tie-first-met-wins"),
    pytest.param([["z"], ["x"]], 60, [("z", 1 / 61), ("x", 1 / 61)], id="tie-other-order"),
    pytest.param([["a", "b"]], 0, [("a", 1.0), ("b", 0.5)], id="k-zero"),
    pytest.param([["d", "e", "d"]], 60, [("d", 0.0 + t(60, 0) + t(60, 2)), ("e", t(60, 1))], id="duplicate-in-list"),
    # ((1/61 + 1/61) + 1/62) and (1/62 + 1/61 + 1/61) differ in the last bit: met order counts.
    pytest.param([["y"], ["y"], ["x", "y"]], 60,
                 [("y", ((0.0 + t(60, 0)) + t(60, 0)) + t(60, 1)), ("x", t(60, 0))], id="met-order-sum"),
    pytest.param([["p", "q"]], 2**64, [("p", 1.0 / (2**64 + 1)), ("q", 1.0 / (2**64 + 2))], id="k-beyond-64-bits"),
    pytest.param([[], []], 60, [], id="all-empty"),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("lists, k, expected", RRF_TABLE)
async def test_reciprocal_rank_fusion(lists, k, expected):
    result = await HybridRetriever([Fixed(ids) for ids in lists], k=k).aretrieve("q")
    assert fused(result) == expected


def test_the_met_order_row_really_depends_on_the_order():
    assert ((0.0 + t(60, 0)) + t(60, 0)) + t(60, 1) != ((0.0 + t(60, 1)) + t(60, 0)) + t(60, 0)


@pytest.mark.asyncio
async def test_same_retriever_twice_and_nested_fusion():
    shared = Fixed(["x", "y"])
    twice = await HybridRetriever([shared, shared]).aretrieve("q")
    assert fused(twice) == [("x", 0.0 + t(60, 0) + t(60, 0)), ("y", 0.0 + t(60, 1) + t(60, 1))]
    assert len(shared.calls) == 2

    # The outer fusion sees only the inner list's ranks: y, x, z.
    inner = HybridRetriever([Fixed(["x", "y"]), Fixed(["y", "z"])])
    outer = await HybridRetriever([inner, Fixed(["z"])]).aretrieve("q")
    assert fused(outer) == [("z", 0.0 + t(60, 2) + t(60, 0)), ("y", t(60, 0)), ("x", t(60, 1))]


@pytest.mark.asyncio
async def test_last_chunk_met_wins_and_nothing_returned_is_modified():
    meta = {"lang": "en"}
    first_d = chunk("d", "from A", score=0.99)
    a = Fixed([first_d, chunk("a2", score=0.10)])
    last_d = Chunk(id="d", content="from B", document_id="doc-b", score=0.5, metadata=meta)
    b = Fixed([last_d])

    result = await HybridRetriever([a, b]).aretrieve("q")
    d, a2 = result.value
    assert (d.id, d.content, d.document_id, d.score) == ("d", "from B", "doc-b", 0.0 + t(60, 0) + t(60, 0))
    assert d.metadata is meta and d is not last_d and type(d) is Chunk
    assert (a2.id, a2.score) == ("a2", t(60, 1))
    # The sub-retrievers' own chunks keep their scores.
    assert (first_d.score, a.result.value[1].score, last_d.score) == (0.99, 0.10, 0.5)


@pytest.mark.asyncio
async def test_ids_need_only_be_hashable_and_compare_as_python_compares():
    # 1, 1.0 and True are one dict key; "1" is another.
    chunks = [Chunk(id=1, content="int", document_id="d"), Chunk(id="1", content="str", document_id="d")]
    again = [Chunk(id=1.0, content="float", document_id="d")]
    result = await HybridRetriever([Fixed(chunks), Fixed(again)]).aretrieve("q")
    assert [(c.id, c.content) for c in result.value] == [(1.0, "float"), ("1", "str")]


@pytest.mark.asyncio
async def test_every_sub_retriever_gets_the_callers_arguments_and_top_k_cuts():
    flt = MetadataFilter(must={"lang": "en"})
    subs = [Fixed(["a", "b"]), Fixed(["c", "d"]), Fixed(["e"])]
    result = await HybridRetriever(subs).aretrieve(query="question", top_k=2, metadata_filter=flt)
    assert [c.id for c in result.value] == ["a", "c"]
    for sub in subs:
        ((args, kwargs),) = sub.calls
        assert args == ("question",) and kwargs.keys() == {"top_k", "metadata_filter"}
        assert kwargs["top_k"] == 2 and kwargs["metadata_filter"] is flt

    zero = await HybridRetriever(subs).aretrieve("q", top_k=0)
    assert zero == Ok([]) and all(sub.calls[-1][1]["top_k"] == 0 for sub in subs)

    await HybridRetriever(subs).aretrieve("q")
    assert all(sub.calls[-1][1] == {"top_k": 20, "metadata_filter": None} for sub in subs)


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "outcomes, expected",
    [
        pytest.param([], Ok([]), id="no-sub-retrievers"),
        pytest.param([RuntimeError("socket closed"), Err(VectorStoreError("index gone"))],
                     "All retrievers failed: socket closed", id="raise-then-err"),
        pytest.param([Err(VectorStoreError("index gone")), RuntimeError("socket closed")],
                     "All retrievers failed: index gone", id="err-then-raise"),
        pytest.param([None, Err(VectorStoreError("index gone"))],
                     "All retrievers failed: expected Ok or Err, got NoneType", id="not-a-result"),
        pytest.param([RuntimeError("down"), ["x"], Err(VectorStoreError("gone")), None],
                     Ok([("x", t(60, 0))]), id="one-success-is-enough"),
        pytest.param([RuntimeError("down"), []], Ok([]), id="empty-success"),
    ],
)
async def test_failed_sub_retrievals(outcomes, expected):
    subs = [Fixed(raises=o) if isinstance(o, Exception) else Fixed(o) for o in outcomes]
    result = await HybridRetriever(subs).aretrieve("q")
    if isinstance(expected, str):
        assert type(result) is Err and type(result.error) is RetrievalError and str(result.error) == expected
    else:
        assert type(result) is Ok and [(c.id, c.score) for c in result.value] == [tuple(p) for p in expected.value]
    assert all(len(sub.calls) == 1 for sub in subs)


@pytest.mark.asyncio
async def test_sub_retrievals_run_together_and_outcomes_keep_list_order():
    a_may_finish, b_may_finish = asyncio.Event(), asyncio.Event()

    class First(BaseRetriever):
        async def aretrieve(self, query, top_k=20, metadata_filter=None):
            b_may_finish.set()
            await a_may_finish.wait()  # only a B already running can set this
            return Ok([chunk("x")])

    class Second(BaseRetriever):
        async def aretrieve(self, query, top_k=20, metadata_filter=None):
            await b_may_finish.wait()
            a_may_finish.set()
            return Ok([chunk("z")])

    task = asyncio.ensure_future(HybridRetriever([First(), Second()]).aretrieve("q"))
    for _ in range(50):  # loop turns, not time: run one after the other, they would wait forever
        if task.done():
            break
        await asyncio.sleep(0)
    if not task.done():
        task.cancel()
        pytest.fail("the sub-retrievals did not run concurrently")
    # Second finished first, yet First's x leads the tie: outcomes are taken in list order.
    assert [c.id for c in task.result().value] == ["x", "z"]


@pytest.mark.asyncio
async def test_cancelling_the_call_cancels_the_running_sub_retrievals():
    started, cancelled = [], []
    never = asyncio.Event()

    class Waiting(BaseRetriever):
        def __init__(self, name):
            self.name = name

        async def aretrieve(self, query, top_k=20, metadata_filter=None):
            started.append(self.name)
            try:
                await never.wait()
            except asyncio.CancelledError:
                cancelled.append(self.name)
                raise
            return Ok([])

    task = asyncio.ensure_future(HybridRetriever([Waiting("a"), Waiting("b")]).aretrieve("q"))
    while len(started) < 2:
        await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert sorted(cancelled) == ["a", "b"]


@pytest.mark.asyncio
@pytest.mark.parametrize("broken", ["raises", "not-awaitable", "wrong-signature"])
async def test_a_setup_error_leaves_unchanged_and_nothing_runs(broken):
    ran = []
    error = LookupError("no such index")

    class Recording(BaseRetriever):
        async def aretrieve(self, query, top_k=20, metadata_filter=None):
            ran.append(query)
            return Ok([chunk("x")])

    class Broken(BaseRetriever):
        if broken == "raises":
            def aretrieve(self, query, top_k=20, metadata_filter=None):
                raise error
        elif broken == "not-awaitable":
            def aretrieve(self, query, top_k=20, metadata_filter=None):
                return Ok([])
        else:
            async def aretrieve(self, query):
                return Ok([])

    later = Fixed(["y"])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises((LookupError, TypeError)) as raised:
            await HybridRetriever([Recording(), Broken(), later]).aretrieve("q")
        for _ in range(5):
            await asyncio.sleep(0)
        gc.collect()
    if broken == "raises":
        assert raised.value is error
    elif broken == "not-awaitable":
        assert str(raised.value) == "Broken.aretrieve() returned Ok, which is not awaitable"
    else:
        assert type(raised.value) is TypeError and "top_k" in str(raised.value)
    assert ran == [] and later.calls == []
    assert not [w for w in caught if "never awaited" in str(w.message)]


@pytest.mark.asyncio
async def test_argument_checks():
    with pytest.raises(ValueError, match="k must be a non-negative integer, got -1"):
        HybridRetriever([], k=-1)
    with pytest.raises(TypeError, match="k must be an integer, not float"):
        HybridRetriever([], k=60.0)
    with pytest.raises(TypeError):
        HybridRetriever([], k=1, collection="x")

    sub = Fixed(["x"])
    with pytest.raises(ValueError, match="top_k must be a non-negative integer, got -1"):
        await HybridRetriever([sub]).aretrieve("q", top_k=-1)
    assert sub.calls == []


def test_package_and_registry():
    assert package.__all__ == ["VectorRetriever", "HybridRetriever"]
    assert HybridRetriever.__module__ == "sorvex.infrastructure.retrievers.hybrid_retriever"
    assert HybridRetriever.__doc__.startswith("Combines multiple retrievers via Reciprocal Rank Fusion (RRF).")
    assert issubclass(HybridRetriever, BaseRetriever) and issubclass(VectorRetriever, BaseRetriever)
    subs = [Fixed(["x"])]
    made = AdapterRegistry.retriever().create("hybrid", retrievers=subs, k=5)
    assert type(made) is HybridRetriever and made._retrievers is subs and made._k == 5
    assert HybridRetriever(subs)._k == 60
