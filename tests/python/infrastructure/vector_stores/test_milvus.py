"""MilvusVectorStore against Milvus Lite (a real engine in a local file), through the real pymilvus client."""

import uuid

import pytest

from sorvex.domain.entities import Chunk, MetadataFilter
from sorvex.shared.errors import VectorStoreError
from sorvex.shared.registry import AdapterRegistry
from sorvex.shared.result import Err, Ok

from ..contract_kit import Vendor, check_credential_stays_private
from .conftest import milvus_lite_missing
from .contract import VectorStoreContract

pytestmark = pytest.mark.skipif(milvus_lite_missing() is not None, reason=str(milvus_lite_missing()))


@pytest.fixture(scope="module")
def db(tmp_path_factory):
    return str(tmp_path_factory.mktemp("milvus") / "store.db")


@pytest.fixture
def store(db):
    from sorvex.infrastructure.vector_stores import MilvusVectorStore

    return MilvusVectorStore(f"c_{uuid.uuid4().hex[:12]}", uri=db, dim=2)


@pytest.fixture
def vector_store(db):
    from sorvex.infrastructure.vector_stores import MilvusVectorStore

    shared = f"c_{uuid.uuid4().hex[:12]}"  # the collection of the stores built per request
    return Vendor(cls=MilvusVectorStore, make=lambda: MilvusVectorStore(f"c_{uuid.uuid4().hex[:12]}", uri=db, dim=3),
                  client="pymilvus", pip="pymilvus", options={"collection": "docs"},
                  per_request=lambda: MilvusVectorStore(shared, uri=db, dim=3))


class TestContract(VectorStoreContract):
    pass


def test_shape_settings_and_shared_clients(db):
    from sorvex.infrastructure.vector_stores.milvus import DEFAULT_URI, MilvusVectorStore, _MilvusClientManager

    assert AdapterRegistry.vector_store().has("milvus")
    assert DEFAULT_URI == "http://localhost:19530"
    assert type(_MilvusClientManager).__name__ == "SingletonMeta"
    one = MilvusVectorStore("shared_a", uri=db, dim=2)
    two = MilvusVectorStore(collection="shared_b", uri=db, dim=2, url="http://ignored:1")
    assert one._client is two._client is _MilvusClientManager()._clients[(db, "")]
    # With no uri, a url keyword (what configuration passes to every store) is the endpoint.
    three = MilvusVectorStore("shared_c", url=db, dim=2)
    assert three._client is one._client
    with pytest.raises(TypeError):
        MilvusVectorStore(uri=db)


@pytest.mark.parametrize("f, expr", [
    (None, ""),
    (MetadataFilter(), ""),
    (MetadataFilter(must={"lang": "en", "n": 2}, must_not={"ok": True}, should={"x": 1.0}),
     'lang == "en" && n == 2 && ok != True && (x == 1.0)'),
    (MetadataFilter(should={"a": "1", "b": None}), '(a == "1" || b == None)'),
    (MetadataFilter(must={"q": 'say "hi" \\ bye'}), 'q == "say \\"hi\\" \\\\ bye"'),
])
def test_expression_translation(f, expr):
    from sorvex.infrastructure.vector_stores.milvus import _build_milvus_expr

    assert _build_milvus_expr(f) == expr


@pytest.mark.asyncio
@pytest.mark.parametrize("key", ["a b", "a||b", 'x"', "1st", "", "é"])
async def test_a_key_that_is_not_a_plain_name_is_refused(store, key):
    result = await store.asimilarity_search([1.0, 0.0], metadata_filter=MetadataFilter(must={key: 1}))
    assert isinstance(result, Err) and "not a plain name" in str(result.error)


@pytest.mark.asyncio
async def test_text_ids_of_any_length_and_hostile_values_stay_values(store):
    long_id = "x" * 2000
    hostile = 'v" || id != "'
    chunks = [Chunk(id=long_id, content="long", document_id="d", metadata={"k": hostile}),
              Chunk(id="short", content="short", document_id="d", metadata={"k": "plain"})]
    assert await store.aadd_chunks(chunks, [[1.0, 0.0], [0.0, 1.0]]) == Ok([long_id, "short"])
    found = await store.asimilarity_search([1.0, 0.0], metadata_filter=MetadataFilter(must={"k": hostile}))
    assert [(c.id, c.metadata) for c in found.value] == [(long_id, {"k": hostile})]


@pytest.mark.asyncio
@pytest.mark.parametrize("bad", ['a" || id != "', 'a\\', "a\nb"])
async def test_an_id_that_could_widen_a_delete_is_refused_and_nothing_goes(store, bad):
    assert await store.aadd_chunks([Chunk(id="a", content="A", document_id="d"),
                                    Chunk(id="b", content="B", document_id="d")], [[1.0, 0.0], [0.0, 1.0]]) == Ok(["a", "b"])
    result = await store.adelete(["a", bad])
    assert isinstance(result, Err) and isinstance(result.error, VectorStoreError)
    assert sorted(c.id for c in (await store.asimilarity_search([1.0, 0.0])).value) == ["a", "b"]
    assert await store.adelete(["a"]) == Ok(None)
    assert [c.id for c in (await store.asimilarity_search([1.0, 0.0])).value] == ["b"]


@pytest.mark.asyncio
async def test_records_hold_metadata_as_json_and_a_value_without_json_form_sends_nothing(store):
    meta = {"é": "ü", "tags": ["a"], "nested": {"k": 1}, "content": "not the content"}
    assert await store.aadd_chunks([Chunk(id="m", content="M", document_id="d", metadata=meta)], [[1.0, 0.0]]) == Ok(["m"])
    [found] = (await store.asimilarity_search([1.0, 0.0])).value
    assert (found.content, found.document_id, found.metadata) == ("M", "d", meta)
    raw = store._client.query(store._collection, filter='id == "m"', output_fields=["metadata_json"])
    assert raw[0]["metadata_json"] == '{"\\u00e9": "\\u00fc", "tags": ["a"], "nested": {"k": 1}, "content": "not the content"}'
    bad = await store.aadd_chunks([Chunk(id="n", content="N", document_id="d", metadata={"t": object()})], [[1.0, 0.0]])
    assert isinstance(bad, Err) and "not JSON serializable" in str(bad.error)
    assert [c.id for c in (await store.asimilarity_search([1.0, 0.0])).value] == ["m"]


@pytest.mark.asyncio
async def test_an_existing_collection_is_used_as_it_is(store, db):
    from sorvex.infrastructure.vector_stores import MilvusVectorStore

    again = MilvusVectorStore(store._collection, uri=db, dim=64)  # the dimension is the stored one
    assert await again.aadd_chunks([Chunk(id="a", content="A", document_id="d")], [[1.0, 0.0]]) == Ok(["a"])
    assert [c.id for c in (await store.asimilarity_search([1.0, 0.0])).value] == ["a"]


def test_missing_library_is_explained_and_a_later_construction_tries_again(run_python, tmp_path):
    out = run_python(f"""
        import sys
        sys.modules["pymilvus"] = None
        from sorvex.infrastructure.vector_stores import MilvusVectorStore
        try:
            MilvusVectorStore("c", uri={str(tmp_path / 'x.db')!r}, dim=2)
        except ImportError as error:
            print(error, type(error.__context__).__name__)
        del sys.modules["pymilvus"]
        print(type(MilvusVectorStore("c", uri={str(tmp_path / 'x.db')!r}, dim=2)).__name__)
        """)
    assert out.splitlines() == ["Install 'pymilvus' to use MilvusVectorStore. ModuleNotFoundError", "MilvusVectorStore"]


def test_pickling_is_refused(db):
    from sorvex.infrastructure.vector_stores import MilvusVectorStore

    secret = "root:milvus-secret"
    check_credential_stays_private(
        lambda key: MilvusVectorStore(f"c_{uuid.uuid4().hex[:12]}", uri=db, token=key, dim=2), secret)
