"""Indexer: batching, the order of adapter calls, failures as values, and argument checks."""

import pytest

from sorvex.application.indexer import Indexer
from sorvex.domain.entities import Document
from sorvex.shared.errors import ChunkingError, EmbeddingError
from sorvex.shared.result import Err, Ok

from ..adapters import FakeEmbedder, FakeStore, chunk


class Chunker:
    """Splits a document into `per_doc` chunks; fails for documents whose id is in `failing`."""

    def __init__(self, per_doc=2, failing=()):
        self.per_doc = per_doc
        self.failing = failing
        self.seen = []

    def chunk(self, document):
        self.seen.append(document.id)
        if document.id in self.failing:
            return Err(ChunkingError(f"cannot split {document.id}"))
        return Ok([chunk(f"{document.id}-{i}") for i in range(self.per_doc)])


def indexer(chunker=None, embedder=None, store=None, **kwargs):
    log = []
    embedder = embedder or FakeEmbedder(log=log)
    store = store or FakeStore(log=log)
    embedder.log = store.log = log
    return Indexer(embedder, store, chunker, **kwargs), embedder, store, log


@pytest.mark.asyncio
async def test_130_chunks_go_in_batches_of_64_64_2_embedder_first():
    idx, embedder, store, log = indexer()
    chunks = [chunk(i) for i in range(130)]
    result = await idx.index_chunks(chunks)
    assert log == [("embed", 64), ("store", 64), ("embed", 64), ("store", 64), ("embed", 2), ("store", 2)]
    assert result == Ok([f"stored-c{i}" for i in range(130)])
    assert embedder.calls[2] == ["text 128", "text 129"]
    stored_batch, vectors = store.adds[1]
    assert stored_batch[0] is chunks[64] and len(vectors) == 64


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "failing, call, trail",
    [
        ("embedder", 1, ["embed"]),
        ("embedder", 2, ["embed", "store", "embed"]),
        ("embedder", 3, ["embed", "store", "embed", "store", "embed"]),
        ("store", 1, ["embed", "store"]),
        ("store", 2, ["embed", "store", "embed", "store"]),
        ("store", 3, ["embed", "store", "embed", "store", "embed", "store"]),
    ],
)
async def test_the_first_err_ends_the_run(failing, call, trail):
    embedder = FakeEmbedder(fail_on=(call,) if failing == "embedder" else ())
    store = FakeStore(fail_on=(call,) if failing == "store" else ())
    idx, _, _, log = indexer(embedder=embedder, store=store)
    result = await idx.index_chunks([chunk(i) for i in range(130)])
    assert type(result) is Err and str(result.error) == f"{'embedder' if failing == 'embedder' else 'store'} down on call {call}"
    assert [step for step, _ in log] == trail


@pytest.mark.asyncio
@pytest.mark.parametrize("short_on, stored_batches", [((1,), 0), ((3,), 2)])
async def test_vector_count_mismatch_is_an_embedding_error_before_the_store(short_on, stored_batches):
    idx, _, store, _ = indexer(embedder=FakeEmbedder(short_on=short_on))
    result = await idx.index_chunks([chunk(i) for i in range(130)])
    assert type(result) is Err and type(result.error) is EmbeddingError
    want = 64 if short_on == (1,) else 2
    assert str(result.error) == f"Embedder returned {want - 1} vectors for a batch of {want} chunks."
    assert len(store.adds) == stored_batches


@pytest.mark.parametrize("batch_size", [0, -1, 2.5, "64", True, None])
def test_batch_size_must_be_a_whole_number_of_at_least_one(batch_size):
    with pytest.raises(ValueError, match="batch_size must be a whole number >= 1"):
        Indexer(FakeEmbedder(), FakeStore(), batch_size=batch_size)


@pytest.mark.asyncio
async def test_set_batch_size_and_batched():
    idx, _, _, log = indexer(batch_size=3)
    assert await idx.index_chunks([chunk(i) for i in range(7)]) == Ok([f"stored-c{i}" for i in range(7)])
    assert [n for _, n in log] == [3, 3, 3, 3, 1, 1]
    assert idx._batched([1, 2, 3, 4, 5], 2) == [[1, 2], [3, 4], [5]] and idx._batched([]) == []


@pytest.mark.asyncio
async def test_empty_chunk_list_calls_no_adapter():
    idx, _, _, log = indexer()
    assert await idx.index_chunks([]) == Ok([]) and log == []


@pytest.mark.asyncio
async def test_index_without_chunker_raises_when_awaited():
    idx, _, _, log = indexer()
    pending = idx.index(Document(id="d", content="x"))
    with pytest.raises(ValueError) as caught:
        await pending
    assert str(caught.value) == (
        "Indexer.index() requires a chunker. Pass chunker= at construction, or call index_chunks() with pre-made chunks."
    )
    assert log == [] and await idx.index_many([]) == Ok([])


@pytest.mark.asyncio
@pytest.mark.parametrize("chunker, expected", [(Chunker(per_doc=0), Ok([])), (Chunker(failing=("d",)), "err")])
async def test_index_returns_what_the_chunker_gives_without_embedding(chunker, expected):
    idx, _, _, log = indexer(chunker=chunker)
    result = await idx.index(Document(id="d", content="x"))
    if expected == "err":
        assert type(result) is Err and str(result.error) == "cannot split d"
    else:
        assert result == expected
    assert log == []


@pytest.mark.asyncio
async def test_index_many_stops_at_the_first_failing_document():
    chunker = Chunker(failing=("b",))
    idx, _, store, _ = indexer(chunker=chunker)
    result = await idx.index_many([Document(id=i, content="x") for i in "abc"])
    assert type(result) is Err and str(result.error) == "cannot split b"
    assert chunker.seen == ["a", "b"] and len(store.adds) == 1


@pytest.mark.asyncio
async def test_index_many_concatenates_the_ids_document_after_document():
    idx, _, _, _ = indexer(chunker=Chunker())
    result = await idx.index_many([Document(id="a", content="x"), Document(id="b", content="y")])
    assert result == Ok(["stored-ca-0", "stored-ca-1", "stored-cb-0", "stored-cb-1"])
