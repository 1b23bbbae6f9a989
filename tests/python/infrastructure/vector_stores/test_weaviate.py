"""WeaviateVectorStore through the real v4 client against the fake REST + gRPC server (tests/fakes/weaviate.py).
The client's gRPC port is fixed (50051), so these tests share one fake for the module."""

import uuid

import pytest

from fakes.server import Drop, Reply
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

from ..contract_kit import Vendor, check_credential_stays_private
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

    shared = f"C{uuid.uuid4().hex[:10]}"  # the collection of the stores built per request
    fake.collections[shared] = {}
    return Vendor(cls=WeaviateVectorStore, make=make, client="weaviate", pip="weaviate-client",
                  options={"collection": "C"}, per_request=lambda: WeaviateVectorStore(shared, url=fake.server.url))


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


async def stored(store):
    return sorted(x.id for x in (await store.asimilarity_search([1.0, 0.0], top_k=100)).value)


@pytest.mark.asyncio
async def test_a_failed_insert_removes_what_it_wrote_and_keeps_the_earlier_objects(store):
    a = str(uuid.uuid4())
    assert await store.aadd_chunks([Chunk(id=a, content="A", document_id="d")], [[1.0, 0.0]]) == Ok([a])
    c = str(uuid.uuid4())
    result = await store.aadd_chunks([Chunk(id=c, content="C", document_id="d"),
                                      Chunk(id=a, content="again", document_id="d")], [[0.0, 1.0], [1.0, 0.0]])
    assert isinstance(result, Err) and "already exists" in str(result.error)
    assert await stored(store) == [a]  # c, written by the failed call, is gone; a, written before, stays
    [kept] = (await store.asimilarity_search([1.0, 0.0])).value
    assert kept.content == "A"


@pytest.mark.asyncio
@pytest.mark.parametrize("failure", ["non-finite vector", "server error"])
async def test_a_batch_that_failed_part_way_can_be_sent_again(store, fake, failure):
    ids = [str(uuid.uuid4()) for _ in range(3)]
    chunks = [Chunk(id=x, content=f"text {n}", document_id="d") for n, x in enumerate(ids)]
    vectors = [[1.0, 0.0], [0.6, 0.8], [0.0, 1.0]]
    if failure == "non-finite vector":
        first = await store.aadd_chunks(chunks, [vectors[0], [float("nan"), 1.0], vectors[2]])
    else:
        insert, calls = fake._insert, []

        def second_fails(request):
            calls.append(request)
            if len(calls) == 2:
                return Reply(500, {"error": [{"message": "internal error"}]})
            return insert(request)

        fake.server.route("POST", "/v1/objects", second_fails)
        try:
            first = await store.aadd_chunks(chunks, vectors)
        finally:
            fake.server.route("POST", "/v1/objects", insert)
    assert isinstance(first, Err), first
    assert await stored(store) == []
    assert await store.aadd_chunks(chunks, vectors) == Ok(ids)
    assert await stored(store) == sorted(ids)


@pytest.mark.asyncio
async def test_a_missing_collection_is_an_err(fake):
    store = WeaviateVectorStore("Missing", url=fake.server.url)
    result = await store.asimilarity_search([1.0, 0.0])
    assert isinstance(result, Err)


@pytest.mark.asyncio
async def test_a_delete_takes_only_uuids_and_sends_nothing_for_any_other_id(store, fake):
    other = f"O{uuid.uuid4().hex[:10]}"
    victim = str(uuid.uuid4())
    fake.collections[other] = {victim: ({"content": "theirs"}, [1.0, 0.0])}
    fake.server.route("DELETE", f"/v1/objects/{other}/{victim}", fake._delete)
    mine = str(uuid.uuid4())
    assert await store.aadd_chunks([Chunk(id=mine, content="A", document_id="d")], [[1.0, 0.0]]) == Ok([mine])
    fake.server.reset()
    for bad in (f"../{other}/{victim}", f"../../schema/{other}", f"{mine}/../../{other}", mine[:-1], mine + "0",
                mine[:-1] + "g", "not-a-uuid", "", 7):
        result = await store.adelete([mine, bad])
        assert isinstance(result, Err) and repr(bad) in str(result.error) and "not a UUID" in str(result.error)
    assert fake.server.received("DELETE") == []  # nothing was sent, not even for the good id before it
    assert victim in fake.collections[other] and await stored(store) == [mine]
    assert await store.adelete([uuid.UUID(mine)]) == Ok(None)  # a UUID object is a UUID
    assert await stored(store) == []


SPELLINGS = {
    "upper case": str.upper,
    "braces": lambda x: "{" + x + "}",
    "urn": lambda x: f"urn:uuid:{x}",
    "no hyphens": lambda x: x.replace("-", ""),
    "mixed": lambda x: "{" + x.replace("-", "").upper() + "}",
}


@pytest.mark.asyncio
@pytest.mark.parametrize("spelling", SPELLINGS)
async def test_a_delete_takes_every_spelling_of_a_uuid_the_write_takes(store, fake, spelling):
    mine, other = str(uuid.uuid4()), str(uuid.uuid4())
    chunks = [Chunk(id=SPELLINGS[spelling](mine), content="A", document_id="d"),
              Chunk(id=other, content="B", document_id="d")]
    assert await store.aadd_chunks(chunks, [[1.0, 0.0], [0.0, 1.0]]) == Ok([mine, other])
    fake.server.reset()
    assert await store.adelete([SPELLINGS[spelling](mine)]) == Ok(None)
    assert [r.path for r in fake.server.received("DELETE")] == [f"/v1/objects/{store._collection_name}/{mine}"]
    assert await stored(store) == [other]


@pytest.mark.asyncio
async def test_a_write_whose_reply_was_lost_removes_only_what_it_may_have_added(store, fake):
    before = str(uuid.uuid4())
    assert await store.aadd_chunks([Chunk(id=before, content="kept", document_id="d")], [[1.0, 0.0]]) == Ok([before])
    ids = [str(uuid.uuid4()) for _ in range(3)]
    chunks = [Chunk(id=x, content=f"text {n}", document_id="d") for n, x in enumerate(ids)]
    vectors = [[1.0, 0.0], [0.6, 0.8], [0.0, 1.0]]
    # The server refuses an id stored before the call, and that answer is lost: the object stays.
    fake.lose_reply_to(before)
    result = await store.aadd_chunks([chunks[0], Chunk(id=before.upper(), content="again", document_id="d")],
                                     vectors[:2])
    assert isinstance(result, Err) and "may be left" not in str(result.error)
    assert await stored(store) == [before]
    assert fake.collections[store._collection_name][before][0]["content"] == "kept"
    # The server stores a new id, and that answer is lost: the object goes, and the batch can be sent again.
    fake.lose_reply_to(ids[1])
    result = await store.aadd_chunks(chunks, vectors)
    assert isinstance(result, Err) and "may be left" not in str(result.error)
    assert await stored(store) == [before]
    assert await store.aadd_chunks(chunks, vectors) == Ok(ids)
    assert await stored(store) == sorted([before, *ids])


@pytest.mark.asyncio
async def test_a_write_that_cannot_be_undone_names_the_ids_that_may_be_left(store, fake):
    ids = [str(uuid.uuid4()) for _ in range(3)]
    chunks = [Chunk(id=x, content=f"text {n}", document_id="d") for n, x in enumerate(ids)]
    fake.lose_reply_to(ids[1])
    for x in ids:  # the server is gone by the time the write tries to undo itself
        fake.server.script("DELETE", f"/v1/objects/{store._collection_name}/{x}", Drop())
    try:
        result = await store.aadd_chunks(chunks, [[1.0, 0.0], [0.6, 0.8], [0.0, 1.0]])
    finally:
        fake.server.reset()
    assert isinstance(result, Err), result
    text = str(result.error)
    assert "may be left" in text and ids[0] in text and ids[1] in text and ids[2] not in text
    assert await stored(store) == sorted(ids[:2])


class Lying(str):
    """A str whose == says yes to anything."""

    def __eq__(self, other):
        return True

    __hash__ = str.__hash__


@pytest.mark.asyncio
async def test_a_str_subclass_cannot_talk_its_way_past_the_check(store, fake):
    fake.server.reset()
    result = await store.adelete([Lying("../../schema/Other")])
    assert isinstance(result, Err) and "not a UUID" in str(result.error)
    assert fake.server.received("DELETE") == []


@pytest.mark.parametrize("name", ["../schema/X", "C/x", "C x", "1C", "", "Ä", "C-1"])
def test_a_collection_name_that_is_no_class_name_is_refused(fake, name):
    with pytest.raises(ValueError, match="collection name"):
        WeaviateVectorStore(name, url=fake.server.url)
    with pytest.raises(TypeError, match="collection name must be a str"):
        WeaviateVectorStore(b"C", url=fake.server.url)


@pytest.mark.asyncio
async def test_a_collection_name_changed_later_is_checked_at_each_use(store, fake):
    store._collection_name = "../../schema/Other"
    fake.server.reset()
    result = await store.adelete([str(uuid.uuid4())])
    assert isinstance(result, Err) and "collection name" in str(result.error)
    assert fake.server.received("DELETE") == []


def test_pickling_is_refused(fake):
    secret = "weaviate-secret"
    check_credential_stays_private(lambda key: WeaviateVectorStore("C", url=fake.server.url, api_key=key), secret)
