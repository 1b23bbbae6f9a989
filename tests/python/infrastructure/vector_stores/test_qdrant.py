"""QdrantVectorStore against the client library's in-process engine (url ":memory:").

Each test uses its own collection name (or its own api key, hence its own client and engine), so the process-wide
client cache can be shared by the whole session.
"""

import asyncio
import uuid

import pytest
from qdrant_client.models import Distance, PointStruct, VectorParams

from sorvex.domain.entities import Chunk, MetadataFilter
from sorvex.domain.interfaces.vector_store import VectorStoreAdapter
from sorvex.infrastructure.vector_stores import QdrantVectorStore
from sorvex.infrastructure.vector_stores.qdrant import DEFAULT_URL, _QdrantClientManager
from sorvex.shared.errors import VectorStoreError
from sorvex.shared.registry import AdapterRegistry
from sorvex.shared.result import Err, Ok

from ..contract_kit import Vendor, loop_clients
from .contract import VectorStoreContract

# A client for a server endpoint checks the server's version on a thread of its own; none answers here.
pytestmark = pytest.mark.filterwarnings("ignore:Failed to obtain server version")


def new_id():
    return str(uuid.uuid4())


@pytest.fixture
def collection():
    return f"c_{uuid.uuid4().hex}"


@pytest.fixture
def store(collection):
    return QdrantVectorStore(collection, url=":memory:")


@pytest.fixture
def vector_store():
    shared = f"c_{uuid.uuid4().hex}"  # the collection of the stores built per request
    return Vendor(cls=QdrantVectorStore, make=lambda: QdrantVectorStore(f"c_{uuid.uuid4().hex}", url=":memory:"),
                  client="qdrant_client", pip="qdrant-client", options={"collection": "docs"},
                  per_request=lambda: QdrantVectorStore(shared, url=":memory:"))


class TestContract(VectorStoreContract):
    pass


def memory_client(api_key=""):
    return _QdrantClientManager._clients[(":memory:", api_key)]


async def stored_ids(store, **search):
    result = await store.asimilarity_search([1.0, 0.0, 0.0], top_k=100, **search)
    assert isinstance(result, Ok), result
    return {chunk.id for chunk in result.value}


def test_class_shape_and_registration():
    assert issubclass(QdrantVectorStore, VectorStoreAdapter)
    assert QdrantVectorStore.__module__ == "sorvex.infrastructure.vector_stores.qdrant"
    assert AdapterRegistry.vector_store().has("qdrant")
    assert DEFAULT_URL == "http://localhost:6333"
    assert _QdrantClientManager() is _QdrantClientManager()
    assert _QdrantClientManager.__bases__ == (object,)
    assert type(_QdrantClientManager).__name__ == "SingletonMeta"


@pytest.mark.asyncio
async def test_add_search_delete_round_trip(store):
    a, b, c = new_id(), new_id(), new_id()
    chunks = [
        Chunk(a, "alpha", "doc-1", metadata={"lang": "en", "page": 3}),
        Chunk(b, "beta", "doc-2"),
        Chunk(c, "gamma", "doc-1", metadata={"lang": "de"}),
    ]
    added = await store.aadd_chunks(chunks, [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.6, 0.8, 0.0]])
    assert added == Ok([a, b, c])

    found = await store.asimilarity_search(embedding=[1.0, 0.0, 0.0], top_k=2)
    assert isinstance(found, Ok)
    assert [chunk.id for chunk in found.value] == [a, c]
    first = found.value[0]
    assert (first.content, first.document_id, first.metadata) == ("alpha", "doc-1", {"lang": "en", "page": 3})
    assert first.score == pytest.approx(1.0)
    assert found.value[1].score == pytest.approx(0.6)

    assert await store.adelete([a, c]) == Ok(None)
    assert await stored_ids(store) == {b}


@pytest.mark.asyncio
async def test_adding_an_existing_id_replaces_its_point(store):
    a = new_id()
    await store.aadd_chunks([Chunk(a, "old", "doc", metadata={"v": 1})], [[1.0, 0.0, 0.0]])
    assert await store.aadd_chunks([Chunk(a, "new", "doc", metadata={"v": 2})], [[0.0, 1.0, 0.0]]) == Ok([a])

    found = (await store.asimilarity_search([0.0, 1.0, 0.0])).value
    assert [(chunk.id, chunk.content, chunk.metadata) for chunk in found] == [(a, "new", {"v": 2})]
    assert found[0].score == pytest.approx(1.0)


# A: en/1/False, B: de/2/True, C: en/2/True, D: no metadata.
FILTER_CASES = [
    ({"must": {"lang": "en"}}, "AC"),
    ({"must": {"lang": "EN"}}, ""),
    ({"must": {"n": 2}}, "BC"),
    ({"must": {"draft": True}}, "BC"),
    ({"must": {"lang": "en", "n": 2}}, "C"),
    ({"should": {"lang": "de"}}, "B"),
    ({"should": {"lang": "de", "n": 1}}, "AB"),
    ({"must_not": {"lang": "en"}}, "BD"),
    ({"must_not": {"draft": True}}, "AD"),
    ({"must": {"draft": False}, "must_not": {"lang": "de"}}, "A"),
    ({"must": {"lang": "en"}, "should": {"n": 2}}, "C"),
    ({"must": {"lang": "en"}, "must_not": {"lang": "en"}}, ""),
    ({}, "ABCD"),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("groups,expected", FILTER_CASES)
async def test_filters_against_the_engine(store, groups, expected):
    ids = {name: new_id() for name in "ABCD"}
    metadata = {
        "A": {"lang": "en", "n": 1, "draft": False},
        "B": {"lang": "de", "n": 2, "draft": True},
        "C": {"lang": "en", "n": 2, "draft": True},
        "D": {},
    }
    vectors = {"A": [1.0, 0.0, 0.0], "B": [0.9, 0.1, 0.0], "C": [0.8, 0.2, 0.0], "D": [0.7, 0.3, 0.0]}
    chunks = [Chunk(ids[name], name, "doc", metadata=metadata[name]) for name in "ABCD"]
    assert isinstance(await store.aadd_chunks(chunks, [vectors[name] for name in "ABCD"]), Ok)

    found = await stored_ids(store, metadata_filter=MetadataFilter(**groups))
    assert found == {ids[name] for name in expected}


def test_filter_translation(store):
    assert store._build_qdrant_filter(None) is None
    assert store._build_qdrant_filter(MetadataFilter()) is None  # all three groups empty: no filter

    only_should = store._build_qdrant_filter(MetadataFilter(should={"lang": "en"}))
    assert only_should.must is None and only_should.must_not is None
    assert [(c.key, c.match.value) for c in only_should.should] == [("lang", "en")]

    full = store._build_qdrant_filter(MetadataFilter(must={"a": 1, "b": True}, must_not={"c": "x"}))
    assert [(c.key, c.match.value) for c in full.must] == [("a", 1), ("b", True)]
    assert [(c.key, c.match.value) for c in full.must_not] == [("c", "x")]
    assert full.should is None


@pytest.mark.asyncio
async def test_document_id_and_content_are_filter_keys(store):
    a, b = new_id(), new_id()
    await store.aadd_chunks([Chunk(a, "alpha", "doc-1"), Chunk(b, "beta", "doc-2")], [[1.0, 0.0, 0.0]] * 2)
    assert await stored_ids(store, metadata_filter=MetadataFilter(must={"document_id": "doc-2"})) == {b}
    assert await stored_ids(store, metadata_filter=MetadataFilter(must={"content": "alpha"})) == {a}
    assert await stored_ids(store, metadata_filter=MetadataFilter(must_not={"document_id": "doc-2"})) == {a}


@pytest.mark.asyncio
async def test_metadata_content_and_document_id_replace_the_chunk_fields(store):
    a = new_id()
    chunk = Chunk(a, "chunk text", "doc-1", metadata={"content": "from metadata", "document_id": "doc-9", "k": "v"})
    await store.aadd_chunks([chunk], [[1.0, 0.0, 0.0]])

    (hit,) = (await store.asimilarity_search([1.0, 0.0, 0.0])).value
    assert (hit.content, hit.document_id, hit.metadata) == ("from metadata", "doc-9", {"k": "v"})
    assert await stored_ids(store, metadata_filter=MetadataFilter(must={"content": "from metadata"})) == {a}


@pytest.mark.asyncio
async def test_points_written_by_others_read_back(store, collection):
    await store.aadd_chunks([Chunk(new_id(), "ours", "doc")], [[0.0, 0.0, 1.0]])
    raw = store._client
    await raw.upsert(
        collection_name=collection,
        points=[
            PointStruct(id=42, vector=[1.0, 0.0, 0.0], payload={"tag": "bare"}),
            PointStruct(id=7, vector=[0.0, 1.0, 0.0], payload={"content": "only content"}),
        ],
    )
    found = (await store.asimilarity_search([1.0, 0.0, 0.0], top_k=2)).value
    assert [(c.id, c.content, c.document_id, c.metadata) for c in found] == [
        ("42", "", "", {"tag": "bare"}),
        ("7", "only content", "", {}),
    ]


@pytest.mark.asyncio
@pytest.mark.parametrize("chunk_count,embedding_count", [(2, 1), (1, 2), (2, 0), (0, 1), (3, 2)])
async def test_mismatched_counts_are_refused_and_write_nothing(store, collection, chunk_count, embedding_count):
    chunks = [Chunk(new_id(), f"t{i}", "doc") for i in range(chunk_count)]
    embeddings = [[1.0, 0.0, float(i)] for i in range(embedding_count)]

    result = await store.aadd_chunks(chunks, embeddings)

    assert isinstance(result, Err) and isinstance(result.error, VectorStoreError)
    assert str(result.error) == f"Got {embedding_count} embeddings for {chunk_count} chunks."
    assert store._ensured is False
    assert not await store._client.collection_exists(collection)  # not even the collection check ran


@pytest.mark.asyncio
async def test_empty_add_touches_nothing(store, collection):
    assert await store.aadd_chunks([], []) == Ok([])
    assert store._ensured is False
    assert not await store._client.collection_exists(collection)


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "vector_size,distance,expected_size,expected_distance",
    [
        (0, "cosine", 3, Distance.COSINE),
        (768, "DOT", 768, Distance.DOT),
        (0, "l2", 3, Distance.COSINE),
        (0, "Euclid", 3, Distance.EUCLID),
        (0, "MANHATTAN", 3, Distance.MANHATTAN),
    ],
)
async def test_collection_is_created_on_first_add_only(collection, vector_size, distance, expected_size,
                                                       expected_distance):
    store = QdrantVectorStore(collection, url=":memory:", distance=distance, vector_size=vector_size)
    raw = store._client
    # Searching and deleting never create the collection; they report its absence.
    missing = await store.asimilarity_search([1.0, 0.0, 0.0])
    assert isinstance(missing, Err) and str(missing.error) == f"Collection {collection} not found"
    assert isinstance(await store.adelete([new_id()]), Err)
    assert not await raw.collection_exists(collection)

    added = await store.aadd_chunks([Chunk(new_id(), "t", "doc")], [[1.0, 0.0, 0.0]])
    assert isinstance(added, Ok) == (expected_size == 3)  # a 768-wide collection refuses a 3-wide vector

    params = (await raw.get_collection(collection)).config.params.vectors
    assert (params.size, params.distance) == (expected_size, expected_distance)
    assert store._ensured is True


@pytest.mark.asyncio
async def test_existing_collection_is_used_as_it_is(store, collection):
    raw = store._client
    await raw.create_collection(collection_name=collection, vectors_config=VectorParams(size=3, distance=Distance.EUCLID))
    old = new_id()
    await raw.upsert(collection_name=collection, points=[PointStruct(id=old, vector=[0.0, 1.0, 0.0], payload={})])
    store = QdrantVectorStore(collection, url=":memory:", distance="dot", vector_size=5)

    assert isinstance(await store.aadd_chunks([Chunk(new_id(), "t", "doc")], [[1.0, 0.0, 0.0]]), Ok)

    params = (await raw.get_collection(collection)).config.params.vectors
    assert (params.size, params.distance) == (3, Distance.EUCLID)
    assert old in await stored_ids(store)

    # The check runs once per store: a collection dropped from outside is not made again by this store.
    await raw.delete_collection(collection)
    dropped = await store.aadd_chunks([Chunk(new_id(), "t", "doc")], [[1.0, 0.0, 0.0]])
    assert isinstance(dropped, Err)
    assert not await raw.collection_exists(collection)


class WithoutExistsCheck:
    """A client that offers no collection_exists; everything else goes to the real client."""

    def __init__(self, client):
        self._client = client
        self.calls = []

    def __getattr__(self, name):
        if name == "collection_exists":
            raise AttributeError(name)
        self.calls.append(name)
        return getattr(self._client, name)


class ExistsCheckRaisesAttributeError(WithoutExistsCheck):
    """A client whose collection_exists fails with a missing-attribute error once awaited."""

    async def collection_exists(self, name):
        raise AttributeError("'Client' object has no attribute '_exists'")


@pytest.mark.asyncio
@pytest.mark.parametrize("wrapper", [WithoutExistsCheck, ExistsCheckRaisesAttributeError])
@pytest.mark.parametrize("exists", [True, False])
async def test_listing_replaces_a_missing_exists_check(store, collection, wrapper, exists):
    raw = store._client
    if exists:
        await raw.create_collection(collection_name=collection, vectors_config=VectorParams(size=3, distance=Distance.DOT))
    await raw.create_collection(collection_name=f"{collection}_other", vectors_config=VectorParams(size=3, distance=Distance.DOT))
    store._client = wrapper(raw)

    assert isinstance(await store.aadd_chunks([Chunk(new_id(), "t", "doc")], [[1.0, 0.0, 0.0]]), Ok)

    created = "create_collection" in store._client.calls
    assert store._client.calls[0] == "get_collections"
    assert created is not exists
    assert (await raw.get_collection(collection)).config.params.vectors.distance == (
        Distance.DOT if exists else Distance.COSINE
    )


class FailingExistsCheck(WithoutExistsCheck):
    async def collection_exists(self, name):
        raise RuntimeError("service unavailable")


@pytest.mark.asyncio
async def test_failed_collection_check_is_reported_and_repeated(store, collection):
    raw = store._client
    store._client = FailingExistsCheck(raw)
    failed = await store.aadd_chunks([Chunk(new_id(), "t", "doc")], [[1.0, 0.0, 0.0]])
    assert isinstance(failed, Err) and str(failed.error) == "service unavailable"
    assert store._ensured is False and "upsert" not in store._client.calls

    store._client = raw
    assert isinstance(await store.aadd_chunks([Chunk(new_id(), "t", "doc")], [[1.0, 0.0, 0.0]]), Ok)
    assert store._ensured is True


@pytest.mark.asyncio
async def test_filter_values_the_engine_cannot_match_are_err_values(store):
    await store.aadd_chunks([Chunk(new_id(), "t", "doc")], [[1.0, 0.0, 0.0]])
    bad_value = await store.asimilarity_search([1.0, 0.0, 0.0], metadata_filter=MetadataFilter(must={"x": [1, 2]}))
    assert isinstance(bad_value, Err) and isinstance(bad_value.error, VectorStoreError)
    assert "validation error" in str(bad_value.error)


ENV_CASES = [
    # url, api_key, QDRANT_URL, QDRANT_API_KEY -> cache key
    ("", "", None, None, (DEFAULT_URL, "")),
    ("", "", ":memory:", None, (":memory:", "")),
    ("", "", ":memory:", "env-key", (":memory:", "env-key")),
    ("", "", "", None, ("", "")),  # set to empty still counts as set
    (":memory:", "arg-key", "http://elsewhere:1", "env-key", (":memory:", "arg-key")),
    (":memory:", "", None, "", (":memory:", "")),
]


@pytest.mark.parametrize("url,api_key,env_url,env_key,expected", ENV_CASES)
def test_endpoint_and_key_resolution(monkeypatch, url, api_key, env_url, env_key, expected):
    for name, value in (("QDRANT_URL", env_url), ("QDRANT_API_KEY", env_key)):
        if value is None:
            monkeypatch.delenv(name, raising=False)
        else:
            monkeypatch.setenv(name, value)

    store = QdrantVectorStore("docs", url=url, api_key=api_key)

    assert (store._url, store._api_key) == expected
    if expected[0] == ":memory:":  # one in-process instance per pair, made with the store
        assert store._client is _QdrantClientManager._clients[expected]
        assert type(store._client._client).__name__ == "AsyncQdrantLocal"
    else:  # a server's clients are made per running event loop, at the first operation in it
        assert store._client is None

        async def loop_client():
            client = _QdrantClientManager().get(*expected)
            assert loop_clients()[(_QdrantClientManager(), *expected)] is client  # kept by the loop
            return client

        client = asyncio.run(loop_client())
        assert type(client._client).__name__ == "AsyncQdrantRemote"
        assert expected not in _QdrantClientManager._clients
    assert (store._collection, store._distance, store._vector_size, store._ensured) == ("docs", "cosine", 0, False)


def test_default_endpoint_is_a_setting(monkeypatch):
    from sorvex.infrastructure.vector_stores import qdrant

    monkeypatch.delenv("QDRANT_URL", raising=False)
    monkeypatch.delenv("QDRANT_API_KEY", raising=False)
    monkeypatch.setattr(qdrant, "DEFAULT_URL", ":memory:")
    assert QdrantVectorStore("docs")._client is memory_client()


@pytest.mark.asyncio
async def test_stores_with_the_same_endpoint_and_key_share_a_client(collection):
    key = f"k-{uuid.uuid4().hex}"
    writer = QdrantVectorStore(collection, url=":memory:", api_key=key)
    reader = QdrantVectorStore(collection, url=":memory:", api_key=key, distance="dot")
    stranger = QdrantVectorStore(collection, url=":memory:", api_key=key + "-other")
    assert reader._client is writer._client is memory_client(key)
    assert stranger._client is not writer._client

    a = new_id()
    await writer.aadd_chunks([Chunk(a, "shared", "doc")], [[1.0, 0.0, 0.0]])
    assert await stored_ids(reader) == {a}
    assert isinstance(await stranger.asimilarity_search([1.0, 0.0, 0.0]), Err)  # its own, empty instance


def test_construction_without_a_collection_fails_before_any_client():
    before = dict(_QdrantClientManager._clients)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'collection'"):
        QdrantVectorStore()
    with pytest.raises(TypeError, match="'collection'"):
        AdapterRegistry.vector_store().create("qdrant")
    with pytest.raises(TypeError, match="'collection'"):
        AdapterRegistry.vector_store().create("qdrant", url=":memory:")
    assert _QdrantClientManager._clients == before

    made = AdapterRegistry.vector_store().create("qdrant", collection="docs", url=":memory:", shards=3)
    assert isinstance(made, QdrantVectorStore) and made._client is memory_client()


def test_missing_client_library_is_explained(run_python):
    out = run_python(
        """
        import sys
        sys.modules["qdrant_client"] = None
        from sorvex.infrastructure.vector_stores.qdrant import QdrantVectorStore, _QdrantClientManager
        from sorvex.shared.registry import AdapterRegistry
        print(AdapterRegistry.vector_store().has("qdrant"))
        try:
            QdrantVectorStore("docs", url=":memory:")
        except ImportError as error:
            print(error)
            print(type(error.__cause__).__name__)
        print(len(_QdrantClientManager._clients))
        """
    )
    assert out.splitlines() == [
        "True",
        "Install 'qdrant-client' to use QdrantVectorStore.",
        "ModuleNotFoundError",
        "0",
    ]


def test_loading_the_module_does_not_import_the_client_library(run_python):
    out = run_python(
        """
        import sys
        import sorvex.infrastructure.vector_stores
        from sorvex.infrastructure.vector_stores.qdrant import QdrantVectorStore
        print("qdrant_client" in sys.modules)
        print(sorvex.infrastructure.vector_stores.QdrantVectorStore is QdrantVectorStore)
        """
    )
    assert out.split() == ["False", "True"]


def test_threads_asking_for_a_new_pair_at_once_share_one_client():
    import threading

    key = f"k-{uuid.uuid4().hex}"
    barrier = threading.Barrier(8)
    clients = []

    def make():
        barrier.wait()
        clients.append(QdrantVectorStore(f"c_{uuid.uuid4().hex}", url=":memory:", api_key=key)._client)

    threads = [threading.Thread(target=make) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=30)
    assert len(clients) == 8 and all(c is clients[0] for c in clients)
    assert clients[0] is _QdrantClientManager._clients[(":memory:", key)]
