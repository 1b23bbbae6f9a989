"""ChromaVectorStore against Chroma's real persistent client on temporary directories."""

import asyncio
import shutil
import subprocess
import threading
import uuid

import pytest

from sorvex.domain.entities import Chunk, MetadataFilter
from sorvex.domain.interfaces.vector_store import VectorStoreAdapter
from sorvex.infrastructure.vector_stores import ChromaVectorStore
from sorvex.infrastructure.vector_stores.chroma import _ChromaClientManager
from sorvex.shared.errors import VectorStoreError
from sorvex.shared.registry import AdapterRegistry
from sorvex.shared.result import Err, Ok

from ..contract_kit import Vendor
from .contract import VectorStoreContract


@pytest.fixture
def store(tmp_path):
    return ChromaVectorStore(f"c_{uuid.uuid4().hex[:12]}", path=str(tmp_path))


@pytest.fixture
def bind_mount(tmp_path):
    """bind_mount(folder): a second path of `folder`, a bind mount that realpath cannot trace back to it (undone
    after the test). Skips the test where this process may not mount (that needs CAP_SYS_ADMIN)."""
    mounted = []

    def mount(folder):
        folder.mkdir(exist_ok=True)  # a mount needs its source
        target = tmp_path / "mounted"
        target.mkdir()
        try:
            done = subprocess.run(["mount", "--bind", str(folder), str(target)], capture_output=True, check=False)
        except FileNotFoundError:
            pytest.skip("no mount command here, so no bind mount")
        if done.returncode != 0:
            pytest.skip(f"this process may not make a bind mount: {done.stderr.decode().strip()}")
        mounted.append(target)
        return target

    yield mount
    for target in mounted:
        subprocess.run(["umount", "--lazy", str(target)], check=True)


@pytest.fixture
def vector_store(tmp_path):
    return Vendor(cls=ChromaVectorStore, make=lambda: ChromaVectorStore(f"c_{uuid.uuid4().hex[:12]}", path=str(tmp_path)),
                  client="chromadb", pip="chromadb", options={"collection": "docs"},
                  per_request=lambda: ChromaVectorStore("per_request", path=str(tmp_path)))


class TestContract(VectorStoreContract):
    @pytest.mark.asyncio
    async def test_add_search_delete(self, vector_store):
        # The contract's case, with Chroma's default distance (squared Euclidean, kept as the collection's
        # default): [0.6, 0.8, 0] is 0.8 from the query, so it scores 0.2 where a cosine store gives 0.6.
        store = vector_store.make()
        a, c = str(uuid.uuid4()), str(uuid.uuid4())
        chunks = [Chunk(a, "alpha", "doc-1", metadata={"lang": "en"}), Chunk(c, "gamma", "doc-1")]
        assert await store.aadd_chunks(chunks, [[1.0, 0.0, 0.0], [0.6, 0.8, 0.0]]) == Ok([a, c])
        found = (await store.asimilarity_search(embedding=[1.0, 0.0, 0.0], top_k=2)).value
        assert [(x.id, pytest.approx(x.score)) for x in found] == [(a, 1.0), (c, 0.2)]
        assert await store.adelete([a]) == Ok(None)
        assert [x.id for x in (await store.asimilarity_search([1.0, 0.0, 0.0])).value] == [c]


def test_class_shape_registration_and_extra_keywords(tmp_path):
    assert issubclass(ChromaVectorStore, VectorStoreAdapter)
    assert AdapterRegistry.vector_store().has("chroma")
    assert type(_ChromaClientManager).__name__ == "SingletonMeta"
    assert ChromaVectorStore.__doc__.startswith("ChromaDB vector store adapter. Pattern: Adapter.")
    assert "1.0 - distance" in ChromaVectorStore.__doc__
    ChromaVectorStore("ccc", path=str(tmp_path), url="http://ignored")
    with pytest.raises(TypeError):
        ChromaVectorStore(path=str(tmp_path))


@pytest.mark.parametrize("made", ["before", "by the first store"])
@pytest.mark.parametrize("spelling", ["db/", "./db", "db/.", "sub/../db", "link", "link/", "absolute", "path", "bytes",
                                      "bind mount"])
def test_every_name_of_one_folder_shares_its_client_and_call_lock(tmp_path, monkeypatch, bind_mount, spelling, made):
    # The store given the other name comes first: it makes the folder when it is missing ("link" then dangles).
    (tmp_path / "sub").mkdir()
    (tmp_path / "link").symlink_to(tmp_path / "db")
    if made == "before":
        (tmp_path / "db").mkdir()
    monkeypatch.chdir(tmp_path)
    name = (bind_mount(tmp_path / "db") if spelling == "bind mount" else
            {"absolute": str(tmp_path / "db"), "path": tmp_path / "db", "bytes": b"db"}.get(spelling, spelling))
    first, other = ChromaVectorStore("one", path=name), ChromaVectorStore("two", path="db")
    assert other._client is first._client and other._call_lock is first._call_lock
    assert _ChromaClientManager().get(name) is first._client
    elsewhere = ChromaVectorStore("one", path="sub")
    assert elsewhere._client is not first._client and elsewhere._call_lock is not first._call_lock


@pytest.mark.parametrize("second", ["with a slash", "bind mount"])
def test_writes_from_threads_through_two_names_of_one_folder_all_persist(tmp_path, run_python, bind_mount, second):
    # Two clients on one folder keep two indexes that overwrite each other's files when they persist; a small
    # sync threshold makes them persist after every few records.
    db = tmp_path / "db"
    run_python(f"""
        import chromadb
        chromadb.PersistentClient(path={str(db)!r}).create_collection(
            "docs", configuration={{"hnsw": {{"batch_size": 5, "sync_threshold": 5}}}})
        """)
    other = bind_mount(db) if second == "bind mount" else f"{db}/"
    acknowledged, failures = [], []

    def write(thread, path):
        store = ChromaVectorStore("docs", path=path)

        async def batches():
            for batch in range(10):
                ids = [f"{thread}-{batch}-{n}" for n in range(5)]
                result = await store.aadd_chunks([Chunk(x, x, "d") for x in ids],
                                                 [[1.0, float(thread), float(batch * 5 + n)] for n in range(5)])
                (acknowledged if isinstance(result, Ok) else failures).extend(ids)

        asyncio.run(batches())

    threads = [threading.Thread(target=write, args=(0, str(db))), threading.Thread(target=write, args=(1, other))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == [] and len(acknowledged) == 100
    found = run_python(f"""
        import chromadb
        docs = chromadb.PersistentClient(path={str(db)!r}).get_collection("docs")
        hits = docs.query(query_embeddings=[[1.0, 0.0, 0.0]], n_results=docs.count(), include=[])
        print(" ".join(sorted(hits["ids"][0])))
        """)
    assert found.split() == sorted(acknowledged)


@pytest.mark.parametrize("made_again_by", ["the caller", "the store"])
@pytest.mark.asyncio
async def test_a_folder_removed_and_made_again_at_its_path_gets_a_client_of_its_own(tmp_path, run_python,
                                                                                  made_again_by):
    # A folder made where a removed one was is another folder: the removed one's client cannot write to it (its
    # files went with the folder). ext4 gives the new folder the removed one's inode number at once, unless
    # something still holds the removed one open.
    db = tmp_path / "db"
    old = ChromaVectorStore("docs", path=str(db))
    assert await old.aadd_chunks([Chunk("old", "old", "d")], [[1.0]]) == Ok(["old"])
    shutil.rmtree(db)
    if made_again_by == "the caller":
        db.mkdir()
    new = ChromaVectorStore("docs", path=str(db))
    assert new._client is not old._client and new._call_lock is not old._call_lock
    assert await new.aadd_chunks([Chunk("new", "new", "d")], [[1.0]]) == Ok(["new"])
    found = run_python(f"""
        import chromadb
        docs = chromadb.PersistentClient(path={str(db)!r}).get_collection("docs")
        print(" ".join(docs.get(include=[])["ids"]))
        """)
    assert found.split() == ["new"]


@pytest.mark.parametrize("f, where", [
    (None, None),
    (MetadataFilter(), None),
    (MetadataFilter(must={"a": 1}), {"a": {"$eq": 1}}),
    (MetadataFilter(must={"a": 1, "b": 2}), {"$and": [{"a": {"$eq": 1}}, {"b": {"$eq": 2}}]}),
    (MetadataFilter(must_not={"c": 3}), {"c": {"$ne": 3}}),
    # Chroma refuses a one-element $or: a lone should entry is its own condition.
    (MetadataFilter(should={"a": 1}), {"a": {"$eq": 1}}),
    (MetadataFilter(should={"a": 1, "b": 2}), {"$or": [{"a": {"$eq": 1}}, {"b": {"$eq": 2}}]}),
    (MetadataFilter(must={"a": 1}, should={"b": 2}), {"$and": [{"a": {"$eq": 1}}, {"b": {"$eq": 2}}]}),
    (MetadataFilter(must={"a": 1}, must_not={"c": 3}, should={"b": 2, "d": 4}),
     {"$and": [{"a": {"$eq": 1}}, {"c": {"$ne": 3}}, {"$or": [{"b": {"$eq": 2}}, {"d": {"$eq": 4}}]}]}),
])
def test_filter_translation(store, f, where):
    assert store._build_chroma_filter(f) == where


@pytest.mark.asyncio
async def test_a_single_should_entry_is_a_valid_search(store):
    await store.aadd_chunks([Chunk(id="a", content="A", document_id="d", metadata={"t": "x"}),
                             Chunk(id="b", content="B", document_id="d", metadata={"t": "y"})], [[1.0, 0.0], [0.0, 1.0]])
    found = await store.asimilarity_search([1.0, 0.0], metadata_filter=MetadataFilter(should={"t": "y"}))
    assert [c.id for c in found.value] == ["b"]


@pytest.mark.asyncio
async def test_score_is_one_minus_the_reported_distance(store):
    # Chroma's default distance is the squared Euclidean one: [1, 0] to [1, 0.5] is 0.25, to [1, 1.5] 2.25.
    await store.aadd_chunks([Chunk(id="near", content="N", document_id="d"),
                             Chunk(id="far", content="F", document_id="d")], [[1.0, 0.5], [1.0, 1.5]])
    found = (await store.asimilarity_search([1.0, 0.0])).value
    assert [(c.id, pytest.approx(c.score, abs=1e-6)) for c in found] == [("near", 0.75), ("far", -1.25)]


@pytest.mark.asyncio
async def test_document_id_in_metadata_wins_and_is_kept_out_of_the_metadata(store):
    chunk = Chunk(id="a", content="A", document_id="d", metadata={"document_id": "x", "lang": "en"})
    assert await store.aadd_chunks([chunk], [[1.0]]) == Ok(["a"])
    [found] = (await store.asimilarity_search([1.0])).value
    assert (found.document_id, found.metadata) == ("x", {"lang": "en"})


@pytest.mark.asyncio
async def test_values_chroma_refuses_come_back_as_err_and_write_nothing(store):
    bad = [Chunk(id="a", content="A", document_id="d"),
           Chunk(id="b", content="B", document_id="d", metadata={"nested": {"k": "v"}})]
    result = await store.aadd_chunks(bad, [[1.0], [1.0]])
    assert isinstance(result, Err) and isinstance(result.error, VectorStoreError)
    assert (await store.asimilarity_search([1.0])).value == []
    not_a_map = await store.aadd_chunks([Chunk(id="c", content="C", document_id="d", metadata=[1])], [[1.0]])
    assert isinstance(not_a_map, Err)


def test_missing_library_is_explained_and_a_later_construction_tries_again(run_python, tmp_path):
    out = run_python(f"""
        import sys
        sys.modules["chromadb"] = None
        from sorvex.infrastructure.vector_stores import ChromaVectorStore
        try:
            ChromaVectorStore("ccc", path={str(tmp_path)!r})
        except ImportError as error:
            print(error, type(error.__context__).__name__)
        del sys.modules["chromadb"]
        print(type(ChromaVectorStore("ccc", path={str(tmp_path)!r})).__name__)
        """)
    assert out.splitlines() == ["Install 'chromadb' to use ChromaVectorStore. ModuleNotFoundError",
                                "ChromaVectorStore"]


@pytest.mark.asyncio
async def test_a_write_larger_than_the_client_batch_limit_goes_in_slices(store):
    limit = store._client.get_max_batch_size()
    ids = [str(uuid.uuid4()) for _ in range(limit + 2)]
    chunks = [Chunk(x, f"text {n}", "doc", metadata={"n": n}) for n, x in enumerate(ids)]
    vectors = [[1.0, float(n), 0.0] for n in range(len(ids))]
    assert await store.aadd_chunks(chunks, vectors) == Ok(ids)
    assert store._collection.count() == limit + 2
    [last] = (await store.asimilarity_search([1.0, float(limit + 1), 0.0], top_k=1)).value
    assert (last.id, last.content, last.metadata) == (ids[-1], f"text {limit + 1}", {"n": limit + 1})
    assert await store.adelete(ids) == Ok(None)
    assert store._collection.count() == 0
