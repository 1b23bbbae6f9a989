"""One contract, seven stores: every vector store runs the same cases against its real engine (in process,
Qdrant's local mode, Chroma's persistent client, PostgreSQL with pgvector, Milvus Lite) or, for the hosted
services, through the vendor's real client against the fake servers of tests/fakes.

Where an engine's own filter language gives a different but documented answer, the case names it in
``DIFFERENCES``; everything else must agree with the in-memory store, which defines what a filter means.
The per-vendor contract suite (contract.py: class shape, table line, count mismatch, install message) runs
from each store's own module.
"""

from __future__ import annotations

import os
import uuid

import pytest

import sorvex.infrastructure.vector_stores as package
from sorvex.domain.entities import Chunk, MetadataFilter
from sorvex.shared.errors import VectorStoreError
from sorvex.shared.result import Err, Ok

STORES = ["in-memory", "qdrant", "chroma", "pgvector", "milvus", "pinecone", "weaviate"]

# The four chunks every case starts from, with vectors ranked a > b > c > d against QUERY.
QUERY = [1.0, 0.0, 0.0, 0.0]
ROWS = {
    "a": ([1.0, 0.0, 0.0, 0.0], {"lang": "en", "n": 1, "tier": "gold"}),
    "b": ([0.9, 0.1, 0.0, 0.0], {"lang": "de", "n": 2}),
    "c": ([0.8, 0.2, 0.1, 0.0], {"lang": "en", "n": 2, "tier": "silver"}),
    "d": ([0.0, 0.0, 1.0, 0.0], {"n": 3}),
}


class Fixture:
    """A fresh, empty store plus what the cases need to know about it."""

    def __init__(self, name, store, replaces=True):
        self.name = name
        self.store = store
        self.replaces = replaces  # re-adding an id replaces the stored chunk
        self.ids = {label: str(uuid.uuid4()) for label in ROWS}  # uuids: Weaviate object ids must be uuids
        self.labels = {v: k for k, v in self.ids.items()}

    def chunk(self, label, content=None):
        return Chunk(id=self.ids[label], content=content or f"text {label}", document_id=f"doc-{label}",
                     metadata=dict(ROWS[label][1]))

    async def fill(self):
        labels = list(ROWS)
        result = await self.store.aadd_chunks([self.chunk(x) for x in labels], [ROWS[x][0] for x in labels])
        assert result == Ok([self.ids[x] for x in labels]), result

    async def found(self, top_k=10, metadata_filter=None):
        result = await self.store.asimilarity_search(embedding=QUERY, top_k=top_k, metadata_filter=metadata_filter)
        assert isinstance(result, Ok), result
        return result.value

    async def labels_found(self, **search):
        return [self.labels.get(c.id, c.id) for c in await self.found(**search)]


# ---- one fresh store per case -------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def chroma_dir(tmp_path_factory):
    return str(tmp_path_factory.mktemp("chroma"))


@pytest.fixture(scope="module")
def milvus_db(tmp_path_factory):
    from .conftest import milvus_lite_missing

    reason = milvus_lite_missing()
    if reason:
        print(reason)
        pytest.skip(reason)
    return str(tmp_path_factory.mktemp("milvus") / "conformance.db")


@pytest.fixture(scope="module")
def weaviate_fake(_fake_server_process):
    from fakes.weaviate import FakeWeaviate

    with FakeWeaviate(_fake_server_process) as fake:
        yield fake


def unique(prefix):
    return f"{prefix}{uuid.uuid4().hex[:12]}"


@pytest.fixture(params=STORES)
def subject(request, monkeypatch):
    name = request.param
    if name == "in-memory":
        from sorvex.infrastructure.vector_stores import InMemoryVectorStore

        return Fixture(name, InMemoryVectorStore(), replaces=False)
    if name == "qdrant":
        from sorvex.infrastructure.vector_stores import QdrantVectorStore

        return Fixture(name, QdrantVectorStore(unique("c_"), url=":memory:"))
    if name == "chroma":
        from sorvex.infrastructure.vector_stores import ChromaVectorStore

        return Fixture(name, ChromaVectorStore(unique("c_"), path=request.getfixturevalue("chroma_dir")))
    if name == "pgvector":
        from sorvex.infrastructure.vector_stores import PgVectorStore

        dsn = request.getfixturevalue("pg_dsn")
        table = type("Store", (PgVectorStore,), {"TABLE": unique("t_")})
        return Fixture(name, table(dsn))
    if name == "milvus":
        from sorvex.infrastructure.vector_stores import MilvusVectorStore

        return Fixture(name, MilvusVectorStore(unique("c_"), uri=request.getfixturevalue("milvus_db"), dim=4))
    if name == "pinecone":
        from fakes.pinecone import install
        from sorvex.infrastructure.vector_stores import PineconeVectorStore

        server = request.getfixturevalue("fake_server")
        index = unique("idx-")
        install(server, index, dimension=4)
        monkeypatch.setenv("PINECONE_CONTROLLER_HOST", server.url)
        return Fixture(name, PineconeVectorStore(index, "test-key"))
    if name == "weaviate":
        from sorvex.infrastructure.vector_stores import WeaviateVectorStore

        fake = request.getfixturevalue("weaviate_fake")
        collection = unique("C")
        fake.collections[collection] = {}
        # The service refuses an id it holds already instead of replacing it (an insert, not an upsert).
        return Fixture(name, WeaviateVectorStore(collection, url=fake.server.url), replaces=False)
    raise AssertionError(name)


# ---- cases ----------------------------------------------------------------------------------------------------

def test_the_package_loads_and_exports_the_seven_stores_in_order():
    assert package.__all__ == ["InMemoryVectorStore", "ChromaVectorStore", "QdrantVectorStore", "MilvusVectorStore",
                               "PgVectorStore", "WeaviateVectorStore", "PineconeVectorStore"]
    from sorvex.shared.registry import AdapterRegistry

    assert set(STORES) <= set(AdapterRegistry.vector_store().names())  # tests may register more


@pytest.mark.asyncio
async def test_add_search_delete_round_trip(subject):
    await subject.fill()
    found = await subject.found()
    assert [subject.labels[c.id] for c in found] == ["a", "b", "c", "d"]
    for chunk in found:
        label = subject.labels[chunk.id]
        assert (chunk.content, chunk.document_id, chunk.metadata) == (f"text {label}", f"doc-{label}", ROWS[label][1])
    assert await subject.store.adelete([subject.ids["b"]]) == Ok(None)
    assert await subject.labels_found() == ["a", "c", "d"]


@pytest.mark.asyncio
async def test_scores_are_best_first_and_an_identical_vector_scores_one(subject):
    await subject.fill()
    scores = [c.score for c in await subject.found()]
    assert scores == sorted(scores, reverse=True)
    assert scores[0] == pytest.approx(1.0, abs=1e-5)
    assert all(isinstance(s, float) for s in scores)


@pytest.mark.asyncio
@pytest.mark.parametrize("top_k, expected", [(1, ["a"]), (2, ["a", "b"]), (4, ["a", "b", "c", "d"]),
                                             (50, ["a", "b", "c", "d"]), (0, [])])
async def test_top_k_edges(subject, top_k, expected):
    await subject.fill()
    assert await subject.labels_found(top_k=top_k) == expected


# The filter truth table: filter → the labels found, in score order (the in-memory store's meaning).
TRUTH = [
    ("no filter", None, "abcd"),
    ("empty filter", MetadataFilter(), "abcd"),
    ("must", MetadataFilter(must={"lang": "en"}), "ac"),
    ("two musts", MetadataFilter(must={"lang": "en", "n": 2}), "c"),
    ("must on a key some lack", MetadataFilter(must={"tier": "gold"}), "a"),
    ("must_not", MetadataFilter(must_not={"n": 3}), "abc"),
    ("must_not on a key some lack", MetadataFilter(must_not={"lang": "en"}), "bd"),
    ("should, two entries", MetadataFilter(should={"lang": "de", "tier": "gold"}), "ab"),
    ("should, one entry", MetadataFilter(should={"tier": "silver"}), "c"),
    ("should, no entry matches", MetadataFilter(should={"tier": "bronze"}), ""),
    ("must and must_not", MetadataFilter(must={"n": 2}, must_not={"lang": "de"}), "c"),
    ("must and should", MetadataFilter(must={"lang": "en"}, should={"tier": "gold", "n": 2}), "ac"),
    ("all three", MetadataFilter(must={"lang": "en"}, must_not={"n": 1}, should={"tier": "silver"}), "c"),
    ("a number is not its text", MetadataFilter(must={"n": "2"}), ""),
    ("text is case-sensitive", MetadataFilter(must={"lang": "EN"}), ""),
]

# Documented answers of engines whose own filter language reads a missing key differently.
DIFFERENCES = {
    # Milvus's "not equal" needs the field to be there: a record without it is not returned.
    ("milvus", "must_not on a key some lack"): "b",
}


@pytest.mark.asyncio
@pytest.mark.parametrize("case, metadata_filter, expected", TRUTH, ids=[t[0] for t in TRUTH])
async def test_filter_truth_table(subject, case, metadata_filter, expected):
    await subject.fill()
    expected = DIFFERENCES.get((subject.name, case), expected)
    assert "".join(await subject.labels_found(metadata_filter=metadata_filter)) == expected


@pytest.mark.asyncio
async def test_adding_an_id_again_replaces_it_where_the_store_upserts(subject):
    await subject.fill()
    result = await subject.store.aadd_chunks([subject.chunk("a", content="new a")], [[-1.0, 0.0, 0.0, 0.0]])
    found = await subject.found()
    if subject.replaces:
        assert result == Ok([subject.ids["a"]])
        assert len(found) == 4
        assert [c.content for c in found if c.id == subject.ids["a"]] == ["new a"]
        assert found[-1].id == subject.ids["a"]  # its new vector is the farthest
    elif subject.name == "in-memory":  # ids are not unique there: both entries stay
        assert len(found) == 5
    else:  # Weaviate refuses the id it holds; the stored object is unchanged
        assert isinstance(result, Err) and isinstance(result.error, VectorStoreError)
        assert [c.content for c in found if c.id == subject.ids["a"]] == ["text a"]


@pytest.mark.asyncio
async def test_unknown_ids_and_empty_inputs_change_nothing(subject):
    assert await subject.store.aadd_chunks([], []) == Ok([])
    await subject.fill()
    assert await subject.store.adelete([str(uuid.uuid4())]) == Ok(None)
    assert await subject.store.adelete([]) == Ok(None)
    assert await subject.labels_found() == ["a", "b", "c", "d"]
    assert await subject.store.adelete(list(subject.ids.values())) == Ok(None)
    assert await subject.labels_found() == []


# ---- data that outlives the process ------------------------------------------------------------------------

WRITE = """
import asyncio, sys
from sorvex.domain.entities import Chunk
{make}
chunks = [Chunk(id="p1", content="kept", document_id="d1", metadata={{"k": "v"}}),
          Chunk(id="p2", content="gone", document_id="d1")]
print(asyncio.run(store.aadd_chunks(chunks, [[1.0, 0.0, 0.0, 0.0], [0.0, 1.0, 0.0, 0.0]])))
print(asyncio.run(store.adelete(["p2"])))
"""

READ = """
import asyncio
{make}
result = asyncio.run(store.asimilarity_search([1.0, 0.0, 0.0, 0.0], top_k=5))
print([(c.id, c.content, c.document_id, c.metadata) for c in result.value])
"""


@pytest.mark.parametrize("engine", ["chroma", "pgvector", "milvus"])
def test_data_is_found_again_by_a_new_process(engine, run_python, tmp_path, request):
    if engine == "chroma":
        make = (f"from sorvex.infrastructure.vector_stores import ChromaVectorStore\n"
                f"store = ChromaVectorStore('kept', path={str(tmp_path)!r})")
    elif engine == "pgvector":
        make = (f"from sorvex.infrastructure.vector_stores import PgVectorStore\n"
                f"class Store(PgVectorStore): TABLE = {unique('t_')!r}\n"
                f"store = Store({request.getfixturevalue('pg_dsn')!r})")
    else:
        from .conftest import milvus_lite_missing

        if milvus_lite_missing():
            pytest.skip(milvus_lite_missing())
        make = (f"from sorvex.infrastructure.vector_stores import MilvusVectorStore\n"
                f"store = MilvusVectorStore('kept', uri={str(tmp_path / 'm.db')!r}, dim=4)")
    os.environ.setdefault("ANONYMIZED_TELEMETRY", "False")
    assert run_python(WRITE.format(make=make)).splitlines() == ["Ok(value=['p1', 'p2'])", "Ok(value=None)"]
    assert run_python(READ.format(make=make)).strip() == "[('p1', 'kept', 'd1', {'k': 'v'})]"


@pytest.mark.asyncio
async def test_a_batch_that_changes_while_it_is_read_leaves_the_store_usable(subject):
    await subject.fill()
    fresh = [str(uuid.uuid4()) for _ in range(3)]
    chunks = [Chunk(id=i, content="new", document_id="doc") for i in fresh]
    vectors = [[0.5, 0.5, 0.0, 0.0] for _ in fresh]

    class Shrinking:  # reading it as a number empties the caller's lists
        def __float__(self):
            chunks.clear()
            vectors.clear()
            return 0.5

    vectors[1][0] = Shrinking()
    result = await subject.store.aadd_chunks(chunks, vectors)
    assert isinstance(result, (Ok, Err))
    found = await subject.labels_found()
    assert found[:4] == ["a", "b", "c", "d"] or set("abcd") <= set(found)
