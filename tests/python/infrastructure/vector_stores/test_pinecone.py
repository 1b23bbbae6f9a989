"""PineconeVectorStore through the real pinecone client against the fake control and data planes
(tests/fakes/pinecone.py)."""

import uuid

import pytest

from fakes.pinecone import install
from sorvex.domain.entities import Chunk, MetadataFilter
from sorvex.infrastructure.vector_stores import PineconeVectorStore
from sorvex.infrastructure.vector_stores.pinecone import _build_pinecone_filter, _PineconeIndexManager
from sorvex.shared.errors import VectorStoreError
from sorvex.shared.registry import AdapterRegistry
from sorvex.shared.result import Err, Ok

from ..contract_kit import Vendor, check_credential_stays_private
from .contract import VectorStoreContract


@pytest.fixture
def index(fake_server, monkeypatch):
    name = f"idx-{uuid.uuid4().hex[:10]}"
    monkeypatch.setenv("PINECONE_CONTROLLER_HOST", fake_server.url)
    return name, install(fake_server, name, dimension=2)


@pytest.fixture
def vector_store(fake_server, monkeypatch):
    monkeypatch.setenv("PINECONE_CONTROLLER_HOST", fake_server.url)

    def make():
        name = f"idx-{uuid.uuid4().hex[:10]}"
        install(fake_server, name, dimension=3)
        return PineconeVectorStore(name, "k")

    shared = f"idx-{uuid.uuid4().hex[:10]}"  # the index of the stores built per request
    install(fake_server, shared, dimension=3)
    return Vendor(cls=PineconeVectorStore, make=make, client="pinecone", pip="pinecone",
                  options={"index_name": "idx", "api_key": "k"},
                  per_request=lambda: PineconeVectorStore(shared, "k"))


class TestContract(VectorStoreContract):
    pass


def test_shape_and_construction_rules(index):
    name, _ = index
    assert AdapterRegistry.vector_store().has("pinecone")
    assert type(_PineconeIndexManager).__name__ == "SingletonMeta"
    with pytest.raises(TypeError):
        PineconeVectorStore(collection="c", url="u")
    with pytest.raises(TypeError):
        PineconeVectorStore(name)
    one = PineconeVectorStore(name, "k", collection="ignored")
    two = PineconeVectorStore(index_name=name, api_key="k", namespace="other")
    assert one._index is two._index and (one._namespace, two._namespace) == ("", "other")


@pytest.mark.parametrize("f, document", [
    (None, None),
    (MetadataFilter(), None),
    (MetadataFilter(must={"a": 1}), {"a": {"$eq": 1}}),
    (MetadataFilter(must_not={"a": "x"}), {"a": {"$ne": "x"}}),
    (MetadataFilter(should={"a": 1}), {"$or": [{"a": {"$eq": 1}}]}),
    (MetadataFilter(must={"a": 1, "b": True}, should={"c": 2.5}),
     {"$and": [{"a": {"$eq": 1}}, {"b": {"$eq": True}}, {"$or": [{"c": {"$eq": 2.5}}]}]}),
])
def test_filter_translation(f, document):
    assert _build_pinecone_filter(f) == document


@pytest.mark.asyncio
async def test_records_requests_and_namespaces(index, fake_server):
    name, fake = index
    store = PineconeVectorStore(name, "k", namespace="ns1")
    other = PineconeVectorStore(name, "k", namespace="ns2")
    chunk = Chunk(id="a", content="A", document_id="d", metadata={"content": "from metadata", "lang": "en"})
    assert await store.aadd_chunks([chunk], [[1.0, 0.0]]) == Ok(["a"])
    assert fake.namespaces["ns1"]["a"] == ([1.0, 0.0], {"content": "from metadata", "document_id": "d", "lang": "en"})
    [found] = (await store.asimilarity_search([1.0, 0.0], metadata_filter=MetadataFilter(must={"lang": "en"}))).value
    assert (found.id, found.content, found.document_id, found.metadata) == ("a", "from metadata", "d", {"lang": "en"})
    assert (await other.asimilarity_search([1.0, 0.0])).value == []
    query = fake_server.received("POST", "/query")[0].json
    assert (query["topK"], query["namespace"], query["includeMetadata"], query["filter"]) == (
        20, "ns1", True, {"lang": {"$eq": "en"}})
    assert all(r.headers["api-key"] == "k" for r in fake_server.received("POST"))


@pytest.mark.asyncio
async def test_service_failures_come_back_as_err(index):
    name, _ = index
    store = PineconeVectorStore(name, "k")
    result = await store.aadd_chunks([Chunk(id="a", content="A", document_id="d")], [[1.0, 0.0, 0.0]])
    assert isinstance(result, Err) and isinstance(result.error, VectorStoreError)
    assert "dimension" in str(result.error)


def test_an_unknown_index_is_raised_from_the_constructor(index):
    with pytest.raises(Exception, match="(?i)not.?found|404"):
        PineconeVectorStore(f"missing-{uuid.uuid4().hex[:8]}", "k")


def test_missing_library_is_explained_and_a_later_construction_tries_again(run_python):
    out = run_python("""
        import sys
        sys.modules["pinecone"] = None
        from sorvex.infrastructure.vector_stores import PineconeVectorStore
        try:
            PineconeVectorStore("idx", "key")
        except ImportError as error:
            print(error, type(error.__context__).__name__)
        from sorvex.infrastructure.vector_stores.pinecone import _PineconeIndexManager
        print(_PineconeIndexManager()._indexes)
        """)
    assert out.splitlines() == ["Install 'pinecone' to use PineconeVectorStore. ModuleNotFoundError", "{}"]


def test_pickling_is_refused(index):
    name, _ = index
    check_credential_stays_private(lambda key: PineconeVectorStore(name, key), "pinecone-secret")
