"""WeaviateVectorStore through the real v4 client against the fake REST + gRPC server (tests/fakes/weaviate.py).
The client's gRPC port is fixed (50051), so these tests share one fake for the module."""

import uuid

import pytest

from sorvex.domain.entities import Chunk, MetadataFilter
from sorvex.infrastructure.vector_stores import WeaviateVectorStore
from sorvex.infrastructure.vector_stores.weaviate import (
    DEFAULT_URL,
    _build_weaviate_filter,
    _endpoint,
    _WeaviateClientManager,
)
from sorvex.shared.registry import AdapterRegistry
from sorvex.shared.result import Err, Ok

from ..contract_kit import Vendor
from .contract import VectorStoreContract


@pytest.fixture(scope="module")
def fake(_fake_server_process):
    from fakes.weaviate import FakeWeaviate

    with FakeWeaviate(_fake_server_process) as server:
        yield server


@pytest.fixture
def store(fake):
    name = f"C{uuid.uuid4().hex[:10]}"
    fake.collections[name] = {}
    return WeaviateVectorStore(name, url=fake.server.url)


@pytest.fixture
def vector_store(fake):
    def make():
        name = f"C{uuid.uuid4().hex[:10]}"
        fake.collections[name] = {}
        return WeaviateVectorStore(name, url=fake.server.url)

    return Vendor(cls=WeaviateVectorStore, make=make, client="weaviate", pip="weaviate-client",
                  options={"collection": "C"})


class TestContract(VectorStoreContract):
    pass


def test_shape_and_shared_clients(fake):
    assert AdapterRegistry.vector_store().has("weaviate")
    assert DEFAULT_URL == "http://localhost:8080"
    assert type(_WeaviateClientManager).__name__ == "SingletonMeta"
    one = WeaviateVectorStore("A", url=fake.server.url, extra="ignored")
    two = WeaviateVectorStore(collection="B", url=fake.server.url)
    assert one._client is two._client and (one._collection_name, two._collection_name) == ("A", "B")
    with pytest.raises(TypeError):
        WeaviateVectorStore(url=fake.server.url)


@pytest.mark.parametrize("url, endpoint", [
    ("", ("localhost", 8080, False)),  # the empty url is the default local server (gRPC 50051)
    ("https://Cluster.Example.COM", ("cluster.example.com", 443, True)),
    ("http://10.1.2.3:9000/v1?x=1#y", ("10.1.2.3", 9000, False)),
    ("HTTP://h:0", ("h", 80, False)),
])
def test_endpoint_of_a_url(url, endpoint):
    assert _endpoint(url) == endpoint


@pytest.mark.parametrize("url", ["localhost:8080", "127.0.0.1", "ftp://h", "http://h:99999", "http://h:port"])
def test_a_url_without_http_scheme_or_with_a_bad_port_is_refused(url):
    with pytest.raises(ValueError):
        _endpoint(url)
    with pytest.raises(ValueError):
        WeaviateVectorStore("C", url=url)


@pytest.mark.parametrize("f, document", [
    (None, None),
    (MetadataFilter(), None),
    (MetadataFilter(must={"a": 5}), {"path": ["a"], "operator": "Equal", "valueText": "5"}),
    (MetadataFilter(must={"a": "5"}), {"path": ["a"], "operator": "Equal", "valueText": "5"}),
    (MetadataFilter(must={"a": 1}, must_not={"b": True}),
     {"operator": "And", "operands": [{"path": ["a"], "operator": "Equal", "valueText": "1"},
                                      {"path": ["b"], "operator": "NotEqual", "valueText": "True"}]}),
    (MetadataFilter(should={"a": 1}),
     {"operator": "Or", "operands": [{"path": ["a"], "operator": "Equal", "valueText": "1"}]}),
])
def test_where_filter_document(f, document):
    assert _build_weaviate_filter(f) == document


@pytest.mark.asyncio
async def test_search_sends_typed_filters_and_scores_from_the_distance(store, fake):
    a, b = str(uuid.uuid4()), str(uuid.uuid4())
    added = await store.aadd_chunks([Chunk(id=a, content="A", document_id="d", metadata={"n": 5, "lang": "en"}),
                                     Chunk(id=b, content="B", document_id="d", metadata={"n": "5"})],
                                    [[1.0, 0.0], [0.6, 0.8]])
    assert added == Ok([a, b])
    found = (await store.asimilarity_search([1.0, 0.0], metadata_filter=MetadataFilter(must={"n": 5}))).value
    assert [c.id for c in found] == [a]
    sent = fake.searches[-1].filters
    assert (sent.target.property, sent.WhichOneof("test_value"), sent.value_int) == ("n", "value_int", 5)
    everything = (await store.asimilarity_search([1.0, 0.0], metadata_filter=MetadataFilter())).value
    assert [(c.id, round(c.score, 6)) for c in everything] == [(a, 1.0), (b, 0.6)]
    assert not fake.searches[-1].HasField("filters")
    assert (everything[0].content, everything[0].document_id, everything[0].metadata) == ("A", "d", {"n": 5, "lang": "en"})


@pytest.mark.asyncio
async def test_an_insert_that_fails_midway_keeps_the_earlier_objects(store):
    a = str(uuid.uuid4())
    assert await store.aadd_chunks([Chunk(id=a, content="A", document_id="d")], [[1.0, 0.0]]) == Ok([a])
    c = str(uuid.uuid4())
    result = await store.aadd_chunks([Chunk(id=c, content="C", document_id="d"),
                                      Chunk(id=a, content="again", document_id="d")], [[0.0, 1.0], [1.0, 0.0]])
    assert isinstance(result, Err) and "already exists" in str(result.error)
    assert sorted(x.id for x in (await store.asimilarity_search([1.0, 0.0])).value) == sorted([a, c])


@pytest.mark.asyncio
async def test_a_missing_collection_is_an_err(fake):
    store = WeaviateVectorStore("Missing", url=fake.server.url)
    result = await store.asimilarity_search([1.0, 0.0])
    assert isinstance(result, Err)
