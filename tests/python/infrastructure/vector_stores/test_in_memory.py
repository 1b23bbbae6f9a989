"""InMemoryVectorStore: exact cosine search with metadata filtering, adds, deletes, and their failures."""

import asyncio
import gc
import math
import os
import random

import pytest

from sorvex.domain.entities import Chunk, MetadataFilter
from sorvex.domain.interfaces.vector_store import VectorStoreAdapter
from sorvex.infrastructure.vector_stores import InMemoryVectorStore
from sorvex.infrastructure.vector_stores.in_memory import _cosine, _matches_filter
from sorvex.shared.errors import VectorStoreError
from sorvex.shared.registry import AdapterRegistry
from sorvex.shared.result import Err, Ok

from ..contract_kit import Vendor
from .contract import VectorStoreContract


@pytest.fixture
def vector_store():
    return Vendor(cls=InMemoryVectorStore, make=InMemoryVectorStore)


class TestContract(VectorStoreContract):
    pass


def chunk(id, metadata=None, score=0.0):
    return Chunk(id=id, content=f"text of {id}", document_id="doc", score=score, metadata=metadata or {})


def run(coro):
    return asyncio.run(coro)


def ok(result):
    assert type(result) is Ok, result
    return result.value


def err_text(result):
    assert type(result) is Err and type(result.error) is VectorStoreError, result
    return str(result.error)


def reference_cosine(a, b):
    dot = sum(x * y for x, y in zip(a, b))
    na, nb = math.sqrt(sum(x * x for x in a)), math.sqrt(sum(y * y for y in b))
    return 0.0 if na == 0 or nb == 0 else dot / (na * nb)


def snapshot(store):
    return [c.id for c in store._chunks], store._embeddings


# ---- the metadata filter -------------------------------------------------------------------------------------

F = MetadataFilter
MISSING = {}
NAN = float("nan")


class AlwaysEqualStr(str):
    def __eq__(self, other):
        return True

    __hash__ = str.__hash__


class NeverEqualInt(int):
    def __eq__(self, other):
        return False

    __hash__ = int.__hash__


FILTER_TABLE = [
    # must: equality with the chunk's value; a missing key reads as None
    (F(must={"lang": "en"}), {"lang": "en"}, True),
    (F(must={"lang": "en"}), {"lang": "de"}, False),
    (F(must={"lang": "en"}), {"lang": "EN"}, False),
    (F(must={"lang": "en"}), MISSING, False),
    (F(must={"lang": None}), MISSING, True),
    (F(must={"lang": None}), {"lang": None}, True),
    (F(must={"lang": None}), {"lang": "en"}, False),
    (F(must={"lang": None}), {"lang": 0}, False),
    (F(must={"lang": "en", "v": 2}), {"lang": "en", "v": 2}, True),
    (F(must={"lang": "en", "v": 2}), {"lang": "en", "v": 3}, False),
    # must_not
    (F(must_not={"lang": "de"}), {"lang": "en"}, True),
    (F(must_not={"lang": "de"}), MISSING, True),
    (F(must_not={"lang": "de"}), {"lang": "de"}, False),
    (F(must_not={"lang": None}), MISSING, False),
    (F(must_not={"lang": None}), {"lang": None}, False),
    (F(must_not={"lang": None}), {"lang": "en"}, True),
    # should: at least one pair equal, when it has any
    (F(should={"a": 1, "b": 2}), {"a": 1}, True),
    (F(should={"a": 1, "b": 2}), {"b": 2}, True),
    (F(should={"a": 1, "b": 2}), {"a": 1, "b": 2}, True),
    (F(should={"a": 1, "b": 2}), {"a": 2, "b": 1}, False),
    (F(should={"a": 1, "b": 2}), MISSING, False),
    (F(should={"a": None}), MISSING, True),
    (F(must={"lang": "en"}, should={}), {"lang": "en"}, True),
    (F(must={"lang": "en"}, should={"a": 1}), {"lang": "en", "a": 1}, True),
    (F(must={"lang": "en"}, should={"a": 1}), {"lang": "en"}, False),
    (F(must={"lang": "en"}, should={"a": 1}), {"lang": "de", "a": 1}, False),
    (F(must_not={"lang": "de"}, should={"a": 1}), {"lang": "de", "a": 1}, False),
    # numbers compare by value: 1 == 1.0 == True, never equal to the text "1"
    (F(must={"n": 1}), {"n": 1.0}, True),
    (F(must={"n": 1}), {"n": True}, True),
    (F(must={"n": 1.0}), {"n": 1}, True),
    (F(must={"n": True}), {"n": 1}, True),
    (F(must={"n": 0}), {"n": False}, True),
    (F(must={"n": 1}), {"n": "1"}, False),
    (F(must={"n": "1"}), {"n": 1}, False),
    (F(must_not={"n": 2}), {"n": 2.0}, False),
    # ints and floats compare exactly, beyond 64 bits too; NaN equals nothing but itself (the same object)
    (F(must={"n": 2**53}), {"n": 2.0**53}, True),
    (F(must={"n": 2**53 + 1}), {"n": 2.0**53}, False),
    (F(must={"n": 2.0**53}), {"n": 2**53 + 1}, False),
    (F(must={"n": -(2**63)}), {"n": -(2.0**63)}, True),
    (F(must={"n": 2**63}), {"n": 2.0**63}, True),
    (F(must={"n": 2**64 + 1}), {"n": 2.0**64}, False),
    (F(must={"n": 2**70}), {"n": 2**70}, True),
    (F(must={"n": 2**70}), {"n": 2**70 + 1}, False),
    (F(must={"n": 2**70}), {"n": 5}, False),
    (F(must={"n": 10**400}), {"n": float("inf")}, False),
    (F(must={"n": 0.5}), {"n": 0}, False),
    (F(must={"n": 0.0}), {"n": -0.0}, True),
    (F(must={"n": True}), {"n": 1.0}, True),
    (F(must={"n": False}), {"n": None}, False),
    (F(must={"n": float("nan")}), {"n": float("nan")}, False),
    (F(must={"n": NAN}), {"n": NAN}, True),
    (F(must_not={"n": float("nan")}), {"n": float("nan")}, True),
    # text compares by code points, whatever its width
    (F(must={"s": "h\u00e9llo \U0001d11e"}), {"s": "".join(["h\u00e9llo ", "\U0001d11e"])}, True),
    (F(must={"s": "\u00e9"}), {"s": "e\u0301"}, False),
    (F(must={"s": "a"}), {"s": "a\u0100"[:1]}, True),
    (F(must={"s": ""}), {"s": None}, False),
    # subclasses keep their own ==, on either side
    (F(must={"s": "x"}), {"s": AlwaysEqualStr("y")}, True),
    (F(must={"s": AlwaysEqualStr("y")}), {"s": "x"}, True),
    (F(must={"n": 1}), {"n": NeverEqualInt(1)}, False),
    (F(must={"n": 1.0}), {"n": NeverEqualInt(1)}, False),
    # lists and maps compare element by element
    (F(must={"tags": [1, "x"]}), {"tags": [1.0, "x"]}, True),
    (F(must={"tags": [1, "x"]}), {"tags": ["x", 1]}, False),
    (F(must={"tags": [1, "x"]}), {"tags": (1, "x")}, False),
    (F(must={"m": {"a": 1, "b": [2]}}), {"m": {"b": [2.0], "a": True}}, True),
    (F(must={"m": {"a": 1}}), {"m": {"a": 1, "b": 2}}, False),
    # top-level keys only; no paths
    (F(must={"m.a": 1}), {"m": {"a": 1}}, False),
    # a key in must and must_not with the same value matches nothing
    (F(must={"lang": "en"}, must_not={"lang": "en"}), {"lang": "en"}, False),
    (F(must={"lang": "en"}, must_not={"lang": "en"}), {"lang": "de"}, False),
    # an all-empty filter, like no filter, matches everything
    (F(), MISSING, True),
    (F(), {"lang": "de"}, True),
    (None, {"lang": "de"}, True),
]


@pytest.mark.parametrize("flt, metadata, expected", FILTER_TABLE)
def test_filter_truth_table(flt, metadata, expected):
    assert _matches_filter(chunk("c", metadata), flt) is expected
    # The store's search applies the same rule.
    store = InMemoryVectorStore()
    ok(run(store.aadd_chunks([chunk("c", metadata)], [[1.0, 0.0]])))
    found = ok(run(store.asimilarity_search([1.0, 0.0], metadata_filter=flt)))
    assert [c.id for c in found] == (["c"] if expected else [])


@pytest.mark.asyncio
async def test_filter_reads_the_chunks_metadata_as_it_is_now():
    store = InMemoryVectorStore()
    stored = chunk("a", {"lang": "en"})
    ok(await store.aadd_chunks([stored, chunk("b", {"lang": "de"})], [[1, 0], [1, 0]]))
    stored.metadata["lang"] = "de"
    found = ok(await store.asimilarity_search([1, 0], metadata_filter=F(must={"lang": "de"})))
    assert [c.id for c in found] == ["a", "b"]


@pytest.mark.asyncio
async def test_filter_failure_is_an_err_and_changes_nothing():
    class Picky:
        def __eq__(self, other):
            raise ValueError("cannot compare")

    store = InMemoryVectorStore()
    ok(await store.aadd_chunks([chunk("a", {"k": Picky()})], [[1, 0]]))
    before = snapshot(store)
    assert err_text(await store.asimilarity_search([1, 0], metadata_filter=F(must={"k": 1}))) == "cannot compare"
    assert err_text(await store.asimilarity_search([1, 0], metadata_filter=F(must={"k": [1]}))) == "cannot compare"
    assert snapshot(store) == before


# ---- cosine scores -------------------------------------------------------------------------------------------

COSINE_TABLE = [
    ([1, 0], [1, 0], 1.0),
    ([1, 0], [0, 1], 0.0),
    ([1, 0], [-1, 0], -1.0),
    ([1, 1], [1], 1 / math.sqrt(2)),
    ([1], [1, 1], 1 / math.sqrt(2)),
    ([1], [1, 0, 0], 1.0),
    ([1, 0, 0], [1], 1.0),
    ([0, 0], [1, 2], 0.0),
    ([1, 2], [0, 0], 0.0),
    ([], [1, 2], 0.0),
    ([1, 2], [], 0.0),
    ([True, False], [1, 0], 1.0),
    ([3, 4], [4.0, 3.0], 24 / 25),
    ([0.1, 0.2, 0.3], [0.3, 0.2, 0.1], reference_cosine([0.1, 0.2, 0.3], [0.3, 0.2, 0.1])),
    ([1e-3, -2.5, 7e4], [3.3, 1e-2, -1.0, 9.0], reference_cosine([1e-3, -2.5, 7e4], [3.3, 1e-2, -1.0, 9.0])),
]


@pytest.mark.parametrize("query, stored, expected", COSINE_TABLE)
def test_cosine_table(query, stored, expected):
    assert _cosine(query, stored) == pytest.approx(expected, abs=1e-15)
    assert _cosine(stored, query) == pytest.approx(expected, abs=1e-15)
    store = InMemoryVectorStore()
    ok(run(store.aadd_chunks([chunk("c")], [stored])))
    (found,) = ok(run(store.asimilarity_search(query)))
    assert found.score == pytest.approx(expected, abs=1e-6)
    if expected in (1.0, 0.0, -1.0):  # exact where the values are exact in float32
        assert found.score == expected


@pytest.mark.asyncio
async def test_scores_and_order_match_the_python_rule_on_a_store_big_enough_to_split():
    # 3,000 vectors of 384: the scan is split over threads; ties come from repeated vectors.
    rng = random.Random(3)
    pool = [[rng.gauss(0, 1) for _ in range(384)] for _ in range(300)]
    vectors = [pool[rng.randrange(300)] for _ in range(3000)]
    chunks = [chunk(f"c{i}", {"shard": i % 10}) for i in range(3000)]
    store = InMemoryVectorStore()
    ok(await store.aadd_chunks(chunks, vectors))
    query = [rng.gauss(0, 1) for _ in range(384)]
    # the stored components are float32: score the reference against what the store holds
    stored = store._embeddings
    for flt, rows in [(None, range(3000)), (F(must={"shard": 3}), range(3, 3000, 10))]:
        expected = sorted(((reference_cosine(query, stored[i]), i) for i in rows), key=lambda p: -p[0])[:25]
        found = ok(await store.asimilarity_search(embedding=query, top_k=25, metadata_filter=flt))
        assert [c.id for c in found] == [f"c{i}" for _, i in expected]
        assert [c.score for c in found] == pytest.approx([s for s, _ in expected], abs=1e-12)
    # and the float32 rounding itself stays within a millionth of the full-precision scores
    for i in range(0, 3000, 97):
        assert reference_cosine(query, stored[i]) == pytest.approx(reference_cosine(query, vectors[i]), abs=1e-6)


# ---- ordering, top_k -----------------------------------------------------------------------------------------


@pytest.mark.asyncio
async def test_first_example_and_low_scores_are_kept():
    store = InMemoryVectorStore()
    assert ok(await store.aadd_chunks([chunk("a"), chunk("b"), chunk("n")], [[1, 0], [0, 1], [-1, 0]])) == [
        "a",
        "b",
        "n",
    ]
    found = ok(await store.asimilarity_search([1, 0]))
    assert [(c.id, c.score) for c in found] == [("a", 1.0), ("b", 0.0), ("n", -1.0)]


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "top_k, expected",
    [
        (20, ["x", "y", "z", "w"]),
        (2, ["x", "y"]),
        (0, []),
        (100, ["x", "y", "z", "w"]),
        (-1, ["x", "y", "z"]),
        (-4, []),
        (-10, []),
        (None, ["x", "y", "z", "w"]),
        (True, ["x"]),
    ],
)
async def test_equal_scores_keep_the_order_of_adding_and_top_k_slices(top_k, expected):
    store = InMemoryVectorStore()
    ok(await store.aadd_chunks([chunk("w"), chunk("x")], [[0, 1], [1, 1]]))
    ok(await store.aadd_chunks([chunk("y"), chunk("z")], [[1, 1], [1, 1]]))
    found = ok(await store.asimilarity_search([1, 1], top_k=top_k))
    assert [c.id for c in found] == expected
    assert len({c.score for c in found if c.id != "w"}) <= 1


@pytest.mark.asyncio
async def test_a_top_k_that_is_not_an_integer_is_an_err():
    store = InMemoryVectorStore()
    ok(await store.aadd_chunks([chunk("a")], [[1]]))
    assert "slice indices must be integers" in err_text(await store.asimilarity_search([1], top_k=1.5))


@pytest.mark.asyncio
async def test_a_new_store_is_empty_and_usable():
    store = InMemoryVectorStore(collection="docs", url="http://unused", anything=object())
    assert isinstance(store, VectorStoreAdapter)
    assert store._chunks == [] and store._embeddings == []
    assert ok(await store.asimilarity_search([1.0, 2.0])) == []
    assert ok(await store.adelete(["a"])) is None
    assert ok(await store.aadd_chunks([], [])) == []
    assert store._chunks == [] and store._embeddings == []


# ---- what a search gives back --------------------------------------------------------------------------------


@pytest.mark.asyncio
async def test_results_are_scored_copies_sharing_the_stored_metadata():
    store = InMemoryVectorStore()
    stored = chunk("a", {"lang": "en"}, score=0.5)
    ok(await store.aadd_chunks([stored], [[3, 4]]))
    for query, score in [([3, 4], 1.0), ([4, -3], 0.0)]:
        (found,) = ok(await store.asimilarity_search(query))
        assert found is not stored and type(found) is Chunk
        assert (found.id, found.content, found.document_id, found.score) == ("a", "text of a", "doc", score)
        assert found.metadata is stored.metadata
    assert store._chunks[0] is stored and stored.score == 0.5


# ---- adds and deletes ----------------------------------------------------------------------------------------


@pytest.mark.asyncio
async def test_duplicate_ids_are_kept_and_deleted_together():
    store = InMemoryVectorStore()
    assert ok(await store.aadd_chunks([chunk("a"), chunk("b")], [[1, 0], [0, 1]])) == ["a", "b"]
    assert ok(await store.aadd_chunks([chunk("a"), chunk("c"), chunk("a")], [[1, 1], [2, 0], [0, 2]])) == [
        "a",
        "c",
        "a",
    ]
    found = ok(await store.asimilarity_search([1, 0], top_k=10))
    assert sorted(c.id for c in found) == ["a", "a", "a", "b", "c"]

    assert ok(await store.adelete(["a", "missing"])) is None
    assert snapshot(store) == (["b", "c"], [[0.0, 1.0], [2.0, 0.0]])
    assert ok(await store.adelete([])) is None
    assert snapshot(store) == (["b", "c"], [[0.0, 1.0], [2.0, 0.0]])
    found = ok(await store.asimilarity_search([1, 0]))
    assert [(c.id, c.score) for c in found] == [("c", 1.0), ("b", 0.0)]

    ok(await store.aadd_chunks([chunk("d")], [[5, 5, 5]]))  # rows of another length still pair up
    assert ok(await store.adelete(("b",))) is None
    assert snapshot(store) == (["c", "d"], [[2.0, 0.0], [5.0, 5.0, 5.0]])
    assert ok(await store.adelete(["c", "d"])) is None
    assert snapshot(store) == ([], [])


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "chunks, embeddings, message",
    [
        ([chunk("a"), chunk("b")], [[1], [2], [3]], "Got 3 embeddings for 2 chunks."),
        ([chunk("a"), chunk("b")], [[1]], "Got 1 embeddings for 2 chunks."),
        ([chunk("a")], [], "Got 0 embeddings for 1 chunks."),
        ([chunk("a"), chunk("b")], [[1, 2], [1, "2"]], "Embedding 1, element 1 is not a number (str)."),
        ([chunk("a")], [[None]], "Embedding 0, element 0 is not a number (NoneType)."),
        ([chunk("a")], [[1j]], "Embedding 0, element 0 is not a number (complex)."),
        ([chunk("a")], [5], "Embedding 0 is not a sequence of numbers (int)."),
        ([chunk("a")], [[1e300]], "Embedding 0, element 0 (1e+300) is outside the float32 range."),
        ([chunk("a")], [[10**400]], "int too large to convert to float"),
        ([chunk("a"), "not a chunk"], [[1], [2]], "'str' object has no attribute 'id'"),
    ],
)
async def test_a_refused_add_stores_nothing(chunks, embeddings, message):
    store = InMemoryVectorStore()
    ok(await store.aadd_chunks([chunk("kept")], [[1.0, 2.0]]))
    before = snapshot(store)
    assert err_text(await store.aadd_chunks(chunks, embeddings)) == message
    assert snapshot(store) == before
    assert [c.id for c in ok(await store.asimilarity_search([1, 2]))] == ["kept"]


@pytest.mark.asyncio
async def test_vectors_of_any_number_kind_and_iterables():
    from fractions import Fraction

    store = InMemoryVectorStore()
    ok(await store.aadd_chunks([chunk("a"), chunk("b"), chunk("c")], [(1, 0.5), [True, Fraction(1, 4)], iter([2, 1])]))
    assert store._embeddings == [[1.0, 0.5], [1.0, 0.25], [2.0, 1.0]]
    assert err_text(await store.asimilarity_search([1, "x"])) == "Element 1 of the query embedding is not a number (str)."


@pytest.mark.asyncio
async def test_numpy_arrays_are_read_directly():
    np = pytest.importorskip("numpy")
    store = InMemoryVectorStore()
    matrix = np.arange(12, dtype=np.float32).reshape(4, 3)
    ok(await store.aadd_chunks([chunk(f"m{i}") for i in range(4)], matrix))
    ok(await store.aadd_chunks([chunk("t")], np.arange(6, dtype=np.float64).reshape(3, 2).T[:1]))  # strided
    ok(await store.aadd_chunks([chunk("r32"), chunk("r64")], [np.array([1, 0], np.float32), np.array([0.5], np.float64)]))
    ok(await store.aadd_chunks([chunk("i")], [np.array([7, 8], np.int64)]))
    assert store._embeddings == [
        [0.0, 1.0, 2.0], [3.0, 4.0, 5.0], [6.0, 7.0, 8.0], [9.0, 10.0, 11.0],
        [0.0, 2.0, 4.0], [1.0, 0.0], [0.5], [7.0, 8.0],
    ]
    assert err_text(await store.aadd_chunks([chunk("x")], np.zeros((2, 3), np.float32))) == "Got 2 embeddings for 1 chunks."
    # a value float32 cannot hold, in the middle of a matrix: the rows already copied are taken back
    assert err_text(await store.aadd_chunks([chunk("x"), chunk("y")], np.array([[1.0, 2.0], [3.0, -1e39]]))) == (
        "Embedding 1, element 1 (-1e+39) is outside the float32 range."
    )
    assert len(store._chunks) == 8 and len(store._embeddings) == 8
    found = ok(await store.asimilarity_search(np.array([0, 1, 2], np.float32), top_k=2))
    assert sorted(c.id for c in found) == ["m0", "t"]
    assert [c.score for c in found] == pytest.approx([1.0, 1.0], abs=1e-15)


# ---- callers' objects that run Python code while they are read ---------------------------------------------


class Clearing:
    """A number whose __float__ empties (or refills) a list first."""

    def __init__(self, target, refill=()):
        self.target, self.refill = target, refill

    def __float__(self):
        self.target[:] = self.refill
        return 1.0


def hooked(on_read):
    """A Chunk class that calls on_read(chunk, name) whenever a chunk's id or metadata is read."""

    class Hooked(Chunk):
        def __getattribute__(self, name):
            if name in ("id", "metadata"):
                on_read(self, name)
            return super().__getattribute__(name)

    return Hooked


def touch_every_list():
    """What a memory profiler does: read every list the collector knows of."""
    for o in gc.get_objects():
        if type(o) is list:
            list(o)


@pytest.mark.asyncio
async def test_a_vector_that_changes_size_while_it_is_read_is_refused():
    store = InMemoryVectorStore()
    ok(await store.aadd_chunks([chunk("kept")], [[1.0, 2.0]]))
    before = snapshot(store)

    query = [1.0, 2.0, 3.0]
    query.insert(1, Clearing(query))
    assert err_text(await store.asimilarity_search(query)) == "The query embedding changed size while it was read."

    row = [1.0, 2.0, 3.0]
    row.insert(0, Clearing(row, refill=[7.0] * 9))
    assert err_text(await store.aadd_chunks([chunk("a")], [row])) == "Embedding 0 changed size while it was read."

    rows = [[1.0, 2.0], [3.0], [4.0]]
    rows[0].append(Clearing(rows))
    assert err_text(await store.aadd_chunks([chunk(i) for i in "abc"], rows)) == (
        "The embeddings changed size while it was read."
    )
    assert snapshot(store) == before

    vector = [2.0, 0.0]
    vector.insert(0, Clearing(vector, refill=[5.0, 5.0]))
    with pytest.raises(ValueError, match="The vector changed size while it was read."):
        _cosine(vector, [1.0])

    # A change that keeps the size: each value as it was when it was read.
    class Rewriting:
        def __float__(self):
            tail[-1] = 4.0
            return 3.0

    tail = [Rewriting(), 0.0]
    assert _cosine(tail, [3.0, 4.0]) == pytest.approx(1.0)


@pytest.mark.asyncio
async def test_chunks_are_added_as_given_even_when_reading_an_id_empties_the_list():
    given = []
    cls = hooked(lambda c, name: given.clear())
    given += [cls(id=f"c{i}", content="", document_id="d") for i in range(5)]
    chunks = list(given)
    store = InMemoryVectorStore()
    assert ok(await store.aadd_chunks(given, [[1.0, float(i)] for i in range(5)])) == [f"c{i}" for i in range(5)]
    assert store._chunks == chunks and len(store._embeddings) == 5
    found = ok(await store.asimilarity_search([1.0, 0.0], top_k=1))
    assert [c.id for c in found] == ["c0"]


@pytest.mark.asyncio
@pytest.mark.parametrize("plain_first", [0, 3], ids=["from the first row", "after plain rows"])
async def test_a_search_answers_from_the_chunks_as_they_were_when_it_began(plain_first):
    store = InMemoryVectorStore()

    class Emptying:
        """A metadata value whose == empties the store's list and the chunk's own metadata."""

        def __init__(self, metadata):
            self.metadata = metadata

        def __eq__(self, other):
            store._chunks.clear()
            self.metadata.clear()
            return True

    # Rows whose test runs no Python code come first (plain values), then rows whose == empties the list.
    stored = []
    for i in range(plain_first + 4):
        metadata = {"lang": "en", "v": 1}
        if i >= plain_first:
            metadata["v"] = Emptying(metadata)
        stored.append(chunk(f"c{i}", metadata))
    n = len(stored)
    ok(await store.aadd_chunks(stored, [[1.0, float(i)] for i in range(n)]))
    found = ok(await store.asimilarity_search([1.0, 0.0], top_k=n, metadata_filter=F(must={"v": 1})))
    assert [c.id for c in found] == [f"c{i}" for i in range(n)]
    # the list was emptied by hand while the vectors stayed: the store says so instead of guessing
    assert f"holds 0 chunks but {n} vectors" in err_text(await store.asimilarity_search([1.0, 0.0]))

    # Without a filter, a copy that reads an id and empties the list meanwhile changes no result either.
    store = InMemoryVectorStore()
    cls = hooked(lambda c, name: store._chunks.clear())
    ok(await store.aadd_chunks([cls(id=f"c{i}", content="", document_id="d") for i in range(3)], [[1.0]] * 3))
    found = ok(await store.asimilarity_search([1.0]))
    assert [c.id for c in found] == ["c0", "c1", "c2"] and all(type(c) is Chunk for c in found)


@pytest.mark.asyncio
async def test_no_list_is_reachable_half_filled_while_ids_and_copies_are_read():
    touched = []

    def profile(chunk, name):
        if len(touched) < 4:
            touched.append(name)
            touch_every_list()

    cls = hooked(profile)
    store = InMemoryVectorStore()
    ids = ok(await store.aadd_chunks([cls(id=f"c{i}", content="", document_id="d") for i in range(3)], [[1.0]] * 3))
    assert ids == ["c0", "c1", "c2"]
    touched.clear()
    found = ok(await store.asimilarity_search([1.0]))  # each copy reads the stored chunk's id
    assert [c.id for c in found] == ["c0", "c1", "c2"] and touched


@pytest.mark.asyncio
async def test_a_delete_that_runs_another_delete_meanwhile_is_refused():
    store = InMemoryVectorStore()
    nested = [None]  # armed once the chunks are stored

    def delete_again(chunk, name):
        if name == "id" and not nested:
            nested.append(store.adelete(["c3", "c4"]))
            with pytest.raises(StopIteration):
                nested[0].send(None)  # runs the whole inner delete at once

    cls = hooked(delete_again)
    ok(await store.aadd_chunks([cls(id=f"c{i}", content="", document_id="d") for i in range(5)], [[1.0]] * 5))
    nested.clear()
    assert err_text(await store.adelete(["c0"])) == "The store's chunks changed during the delete."
    assert [c.id for c in store._chunks] == ["c0", "c1", "c2"] and len(store._embeddings) == 3


# ---- the registry --------------------------------------------------------------------------------------------


@pytest.mark.asyncio
async def test_stores_created_by_key_are_separate():
    registry = AdapterRegistry.vector_store()
    assert "in-memory" in registry.names()
    one = registry.create("in-memory", collection="c", url=None)
    two = registry.create("in-memory")
    assert type(one) is InMemoryVectorStore and one is not two
    ok(await one.aadd_chunks([chunk("a")], [[1]]))
    assert ok(await two.asimilarity_search([1])) == []
    assert [c.id for c in ok(await one.asimilarity_search([1]))] == ["a"]


def test_importing_the_package_registers_the_store(run_python):
    out = run_python(
        """
        import sorvex.infrastructure.vector_stores as p
        from sorvex.shared.registry import AdapterRegistry
        print(p.__all__[0], all(hasattr(p, name) for name in p.__all__))
        print("in-memory" in AdapterRegistry.vector_store().names(), p.InMemoryVectorStore.__module__)
        """
    )
    assert out.split() == ["InMemoryVectorStore", "True", "True", "sorvex.infrastructure.vector_stores.in_memory"]


# ---- filtered searches over a store big enough for the scan's threads --------------------------

BIG = 2100  # rows of 128 components: a table the scan splits between its threads


def store_of(size, metadata=lambda i: {"shard": i % 10}):
    """A store whose row i scores 1 / sqrt(1 + i * i) against the query [1, 0, ...]: lower rows rank first."""
    chunks = [chunk(f"c{i}", metadata(i)) for i in range(size)]
    store = InMemoryVectorStore()
    adding = store.aadd_chunks(chunks, [[1.0, float(i)] + [0.0] * 126 for i in range(size)])
    with pytest.raises(StopIteration) as stop:  # the store's coroutines never suspend: usable in a running loop
        adding.send(None)
    ok(stop.value.value)
    return store, chunks


QUERY = [1.0] + [0.0] * 127


async def found_ids(store, flt, top_k=3):
    return [c.id for c in ok(await store.asimilarity_search(QUERY, top_k=top_k, metadata_filter=flt))]


@pytest.mark.asyncio
@pytest.mark.parametrize("size", [40, BIG])
async def test_the_filter_sees_metadata_changed_in_place_or_replaced_after_adding(size):
    store, chunks = store_of(size)
    flt = F(must={"shard": 3})
    assert await found_ids(store, flt) == ["c3", "c13", "c23"]
    chunks[3].metadata["shard"] = 4  # the stored chunk's dict, changed in place
    chunks[5].metadata = {"shard": 3}  # the stored chunk's dict, replaced
    assert await found_ids(store, flt) == ["c5", "c13", "c23"]
    del chunks[13].metadata["shard"]
    assert await found_ids(store, F(must={"shard": None})) == ["c13"]
    assert await found_ids(store, flt) == ["c5", "c23", "c33"]


@pytest.mark.asyncio
async def test_a_big_filtered_search_agrees_with_the_rule_for_every_kind_of_filter():
    store, chunks = store_of(BIG, lambda i: {"shard": i % 10, "lang": ["en", "de", "fr"][i % 3], "n": float(i % 4)})
    cases = [
        (F(must={"shard": 3, "lang": "en"}), lambda m: m["shard"] == 3 and m["lang"] == "en"),
        (F(must_not={"lang": "en"}, should={"n": 1, "shard": True}), lambda m: m["lang"] != "en" and (m["n"] == 1 or m["shard"] == 1)),
        (F(must={"lang": "xx"}), lambda m: False),
        (F(must={"n": 0}), lambda m: m["n"] == 0),
    ]
    for flt, rule in cases:
        expected = [f"c{i}" for i in range(BIG) if rule(chunks[i].metadata)]
        assert await found_ids(store, flt, top_k=25) == expected[:25], flt
        assert await found_ids(store, flt, top_k=None) == expected, flt


@pytest.mark.asyncio
async def test_a_big_filtered_search_whose_comparison_fails_or_rewrites_the_store_meanwhile():
    class Picky:
        def __eq__(self, other):
            raise ValueError("cannot compare")

        __hash__ = None

    store, chunks = store_of(BIG)
    chunks[1500].metadata["shard"] = Picky()
    assert err_text(await store.asimilarity_search(QUERY, top_k=3, metadata_filter=F(must={"shard": 3}))) == "cannot compare"
    chunks[1500].metadata["shard"] = 0
    assert await found_ids(store, F(must={"shard": 3})) == ["c3", "c13", "c23"]

    # A value whose == deletes most of the store and adds to it during the filter walk:
    # the search answers from the store as it was when it began, the next one from the store as it is.
    class Rewriting:
        def __eq__(self, other):
            if not done:
                done.append(True)
                for step in (store.adelete([f"c{i}" for i in range(0, BIG, 2)]),
                             store.aadd_chunks([chunk("new", {"shard": 3})], [[1.0] + [0.0] * 127])):
                    with pytest.raises(StopIteration):
                        step.send(None)
            return False

        __hash__ = None

    done = []
    chunks[700].metadata["shard"] = Rewriting()
    assert await found_ids(store, F(must={"shard": 3})) == ["c3", "c13", "c23"]
    assert done and len(store._chunks) == BIG // 2 + 1
    assert await found_ids(store, F(must={"shard": 3})) == ["new", "c3", "c13"]


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_a_fork_inside_a_big_filtered_search_answers_in_both_processes(run_python):
    # In a fresh interpreter: a fork copies only the thread that calls it, and a lock another thread of this
    # test process holds at that moment (a client library's, the sanitizer's allocator's) would stay locked
    # in the child for good.
    out = run_python("""
        import asyncio, os, warnings
        from sorvex.domain.entities import Chunk, MetadataFilter
        from sorvex.infrastructure.vector_stores import InMemoryVectorStore

        forked = []

        class Forking:
            def __eq__(self, other):
                if not forked:
                    with warnings.catch_warnings():
                        warnings.simplefilter("ignore", DeprecationWarning)  # the scan pool has threads
                        forked.append(os.fork())
                return False

            __hash__ = None

        size = %d
        chunks = [Chunk(id=f"c{i}", content="", document_id="d", metadata={"shard": i %% 10}) for i in range(size)]
        chunks[1000].metadata["shard"] = Forking()
        store = InMemoryVectorStore()
        asyncio.run(store.aadd_chunks(chunks, [[1.0, float(i)] + [0.0] * 126 for i in range(size)]))
        result = asyncio.run(store.asimilarity_search(
            [1.0] + [0.0] * 127, top_k=3, metadata_filter=MetadataFilter(must={"shard": 3})))
        line = ("child " if forked[0] == 0 else "parent ") + repr([c.id for c in result.value]) + "\\n"
        if forked[0] == 0:
            try:
                os.write(1, line.encode())
            finally:
                os._exit(0)
        os.waitpid(forked[0], 0)
        os.write(1, line.encode())
    """ % BIG)
    assert sorted(out.splitlines()) == ["child ['c3', 'c13', 'c23']", "parent ['c3', 'c13', 'c23']"]


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="needs CPU affinity")
@pytest.mark.parametrize("cpus", [1, 2])
def test_the_default_scan_thread_count_is_the_cpus_the_process_may_use(run_python, cpus):
    # As under `taskset -c 0`: a process allowed fewer CPUs than the machine has scans on that many threads
    # (not one per hardware thread, which would oversubscribe them), and its searches still answer.
    allowed = sorted(os.sched_getaffinity(0))
    if len(allowed) < cpus:
        pytest.skip(f"needs {cpus} CPUs")
    out = run_python("""
        import asyncio, os
        os.sched_setaffinity(0, %r)
        from sorvex.domain.entities import Chunk
        from sorvex.infrastructure.vector_stores import InMemoryVectorStore
        from sorvex.infrastructure.vector_stores.in_memory import _scan_threads

        print(_scan_threads())
        chunks = [Chunk(id=f"c{i}", content="", document_id="d") for i in range(%d)]
        store = InMemoryVectorStore()
        asyncio.run(store.aadd_chunks(chunks, [[1.0, float(i)] + [0.0] * 126 for i in range(len(chunks))]))
        result = asyncio.run(store.asimilarity_search([1.0] + [0.0] * 127, top_k=2))
        print([c.id for c in result.value], _scan_threads(3), _scan_threads(0))
    """ % (set(allowed[:cpus]), BIG))
    assert out.splitlines() == [str(cpus), f"['c0', 'c1'] 3 {cpus}"]
