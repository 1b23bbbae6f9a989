"""The adapters' data paths against callers' objects that fight back: numbers, properties and comparisons that
change the containers being read, lying lengths, and private attributes holding the wrong kind of object.
Each case ends in a result, an Err or a TypeError; none may crash the interpreter."""

import datetime
import gc

import pytest

from sorvex.domain.entities import Chunk, Document, MetadataFilter
from sorvex.infrastructure.chunkers import TextChunker
from sorvex.infrastructure.retrievers import HybridRetriever
from sorvex.infrastructure.vector_stores import InMemoryVectorStore
from sorvex.infrastructure.vector_stores.in_memory import _matches_filter
from sorvex.shared.errors import ChunkingError, VectorStoreError
from sorvex.shared.result import Err, Ok


def touch_every_list():
    """What a memory profiler does: read every list the collector knows of."""
    for o in gc.get_objects():
        if type(o) is list:
            list(o)


def chunk(id, metadata=None, score=0.0):
    return Chunk(id=id, content=f"text of {id}", document_id="doc", score=score, metadata=metadata or {})


def err_of(result, error_class):
    assert type(result) is Err and type(result.error) is error_class, result
    return str(result.error)


# ---- InMemoryVectorStore: its private attributes -------------------------------------------------------------


async def store_calls(store):
    return [
        await store.asimilarity_search([1.0]),
        await store.aadd_chunks([chunk("b")], [[1.0]]),
        await store.adelete(["a"]),
    ]


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "attribute, value, message",
    [
        ("_chunks", ("a",), "InMemoryVectorStore._chunks is not a list."),
        ("_chunks", None, "InMemoryVectorStore._chunks is not a list."),
        ("_chunks", {"a": 1}, "InMemoryVectorStore._chunks is not a list."),
        ("_vectors", None, "InMemoryVectorStore._vectors is not the store's vector table."),
        ("_vectors", [[1.0]], "InMemoryVectorStore._vectors is not the store's vector table."),
        ("_vectors", datetime.datetime_CAPI, "InMemoryVectorStore._vectors is not the store's vector table."),
        ("_vectors", "another store's", "The store holds 1 chunks but 0 vectors."),
    ],
)
async def test_store_attributes_of_the_wrong_kind_give_errs(attribute, value, message):
    store = InMemoryVectorStore()
    assert type(await store.aadd_chunks([chunk("a")], [[1.0]])) is Ok
    setattr(store, attribute, InMemoryVectorStore()._vectors if value == "another store's" else value)
    for result in await store_calls(store):
        assert err_of(result, VectorStoreError) == message
    if message.startswith("InMemoryVectorStore._vectors"):
        with pytest.raises(TypeError, match="_vectors is not the store's vector table"):
            store._embeddings


# ---- InMemoryVectorStore: filters --------------------------------------------------------------------------


class PairlessMapping:
    """A mapping whose items() gives something other than (key, value) pairs."""

    def __init__(self, items):
        self._items = items

    def keys(self):
        return []

    def __getitem__(self, key):
        raise KeyError(key)

    def items(self):
        return self._items


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "must, message",
    [
        (PairlessMapping([1, 2]), "A filter's items() gave int, not a (key, value) pair."),
        (PairlessMapping([("k", 1, 2)]), "A filter's items() gave tuple, not a (key, value) pair."),
        (PairlessMapping([["k", 1]]), "A filter's items() gave list, not a (key, value) pair."),
        (5, "'int' object has no attribute 'items'"),
    ],
)
async def test_filters_whose_items_are_not_pairs_give_errs(must, message):
    store = InMemoryVectorStore()
    assert type(await store.aadd_chunks([chunk("a", {"k": 1})], [[1.0]])) is Ok
    assert err_of(await store.asimilarity_search([1.0], metadata_filter=MetadataFilter(must=must)), VectorStoreError) == message
    with pytest.raises((TypeError, AttributeError)):
        _matches_filter(chunk("a"), MetadataFilter(must=must))


@pytest.mark.asyncio
async def test_filter_values_that_rewrite_the_metadata_and_the_filter_while_compared():
    flt = {"k": 1, "j": 2}

    class Rewriting:
        def __init__(self, metadata):
            self.metadata = metadata

        def __eq__(self, other):
            self.metadata.clear()
            self.metadata.update({f"x{i}": i for i in range(100)})  # the dict is rebuilt elsewhere
            flt.clear()
            return True

    store = InMemoryVectorStore()
    chunks = []
    for i in range(3):
        metadata = {"j": 2}
        metadata["k"] = Rewriting(metadata)
        chunks.append(chunk(f"c{i}", metadata))
    assert type(await store.aadd_chunks(chunks, [[1.0]] * 3)) is Ok
    # The filter was read when the search began; each chunk's metadata as it is when that chunk is compared.
    found = (await store.asimilarity_search([1.0], metadata_filter=MetadataFilter(must=flt))).value
    assert found == []  # "k" matched, then "j" was gone from the rewritten metadata
    assert flt == {}


@pytest.mark.asyncio
async def test_a_lying_len_on_embeddings_and_chunks():
    class Lying(list):
        def __len__(self):
            return 1000

    store = InMemoryVectorStore()
    result = await store.aadd_chunks(Lying([chunk("a"), chunk("b")]), Lying([[1.0], [2.0]]))
    assert result.value == ["a", "b"] and store._embeddings == [[1.0], [2.0]]

    class Iterable:
        def __len__(self):
            return 10**6

        def __iter__(self):
            return iter([1.0, 0.0])

    assert [c.id for c in (await store.asimilarity_search(Iterable())).value] == ["a", "b"]


# ---- TextChunker: its private attributes and odd contents --------------------------------------------------


@pytest.mark.parametrize(
    "attribute, value, message",
    [
        ("_chunk_size", "5", "'str' object cannot be interpreted as an integer"),
        ("_chunk_size", 2.5, "'float' object cannot be interpreted as an integer"),
        ("_chunk_size", None, "'NoneType' object cannot be interpreted as an integer"),
        ("_chunk_size", 0, "chunk_size must be > 0."),
        ("_step", -3, "chunk_overlap must be >= 0 and < chunk_size."),
        ("_step", [2], "'list' object cannot be interpreted as an integer"),
    ],
)
def test_chunker_attributes_of_the_wrong_kind_give_errs(attribute, value, message):
    chunker = TextChunker(chunk_size=4)
    setattr(chunker, attribute, value)
    assert err_of(chunker.chunk(Document(id="d", content="abcdefghij")), ChunkingError) == message


def test_a_sequence_that_lies_about_its_length_and_walks_every_list_while_sliced():
    class Content(str):
        def __len__(self):
            return 10

        def __getitem__(self, index):
            touch_every_list()  # the result lists are out of reach until filled
            return str.__getitem__(self, index)

    result = TextChunker(chunk_size=3).chunk(Document(id="d", content=Content("abcdef")))
    assert [c.content for c in result.value] == ["abc", "def", "", ""]
    assert [c.metadata["chunk_end"] for c in result.value] == [3, 6, 9, 10]


# ---- retrievers and rerankers ------------------------------------------------------------------------------


class Fixed:
    """A sub-retriever answering with a list that a chunk's id property empties as it is read."""

    def __init__(self, ids):
        self.found = []

        class Emptying(Chunk):
            @property
            def id(inner):
                self.found.clear()
                return inner.__dict__["id"]

            @id.setter
            def id(inner, value):
                inner.__dict__["id"] = value

        self.found += [Emptying(id=i, content="", document_id="d") for i in ids]

    async def aretrieve(self, query, top_k=20, metadata_filter=None):
        return Ok(self.found)


@pytest.mark.asyncio
async def test_hybrid_retriever_with_sub_results_that_empty_themselves():
    result = await HybridRetriever([Fixed(["a", "b", "c"]), Fixed(["b"])]).aretrieve("q", top_k=5)
    # each list ends once it is emptied: its first chunk is what was read
    assert [c.id for c in result.value] == ["a", "b"]


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "attribute, value",
    [("_retrievers", 5), ("_retrievers", None), ("_k", "x"), ("_k", 2.5), ("_k", None)],
)
async def test_hybrid_retriever_attributes_of_the_wrong_kind_raise_type_errors(attribute, value):
    retriever = HybridRetriever([Fixed(["a"])])
    setattr(retriever, attribute, value)
    with pytest.raises(TypeError):
        await retriever.aretrieve("q")


@pytest.mark.asyncio
async def test_noop_reranker_with_scores_that_empty_the_list_and_compare_oddly():
    from sorvex.infrastructure.rerankers.noop_reranker import NoOpReranker

    chunks = []

    class Score(float):
        def __ge__(self, other):
            chunks.clear()
            touch_every_list()
            return True

    chunks += [chunk("a", score=Score(0.5)), chunk("b", score=Score(0.9)), chunk("c", score=0.7)]
    result = await NoOpReranker().arerank("q", chunks, top_n=3)
    assert [c.id for c in result.value] == ["a"]


# ---- QdrantVectorStore (the client library's in-process engine) ----------------------------------------------


@pytest.mark.asyncio
async def test_qdrant_store_adds_the_batch_as_given_when_reading_an_id_empties_the_lists():
    import uuid

    from sorvex.infrastructure.vector_stores import QdrantVectorStore

    store = QdrantVectorStore(f"c_{uuid.uuid4().hex}", url=":memory:")
    ids = [str(uuid.uuid4()) for _ in range(3)]
    given, vectors = [], [[1.0, 0.0], [0.0, 1.0], [1.0, 1.0]]

    class Emptying(Chunk):
        def __getattribute__(self, name):
            if name == "id":
                given.clear()  # the only other holder of the chunks
                vectors.clear()
                touch_every_list()
            return super().__getattribute__(name)

    given += [Emptying(id=i, content=f"text {n}", document_id="d") for n, i in enumerate(ids)]
    assert (await store.aadd_chunks(given, vectors)).value == ids
    found = (await store.asimilarity_search([1.0, 0.0], top_k=10)).value
    assert sorted(c.id for c in found) == sorted(ids) and {c.content for c in found} == {"text 0", "text 1", "text 2"}

    result = await store.asimilarity_search([1.0, 0.0], metadata_filter=MetadataFilter(must=PairlessMapping([1])))
    assert err_of(result, VectorStoreError) == "items() gave int, not a (key, value) pair."
