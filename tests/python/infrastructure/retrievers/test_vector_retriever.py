"""VectorRetriever: one embedding, one search, failures wrapped as RetrievalError values."""

import pytest

from sorvex.domain.entities import Chunk, MetadataFilter
from sorvex.domain.interfaces.retriever import BaseRetriever
from sorvex.infrastructure.retrievers import VectorRetriever
from sorvex.shared.errors import EmbeddingError, RetrievalError, VectorStoreError
from sorvex.shared.result import Err, Ok

from .contract import RetrieverContract
from .engines import embed_vendor, filled_store, vector_retriever


@pytest.fixture
def retriever(fake_server):
    store = filled_store()
    return embed_vendor(fake_server, VectorRetriever, lambda: vector_retriever(store))


class TestContract(RetrieverContract):
    pass


class Embedder:
    def __init__(self, result=None, raises=None):
        self.result = result if result is not None else Ok([0.5, 0.25])
        self.raises = raises
        self.texts = []

    async def embed_query(self, text):
        self.texts.append(text)
        if self.raises is not None:
            raise self.raises
        return self.result


class Store:
    def __init__(self, result=None):
        self.result = result if result is not None else Ok([])
        self.searches = []

    async def asimilarity_search(self, embedding, top_k=20, metadata_filter=None):
        self.searches.append((embedding, top_k, metadata_filter))
        return self.result


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "embedded, searched, message, searches",
    [
        (Err(EmbeddingError("no quota")), Ok([]), "Embedding failed: no quota", 0),
        (Err(EmbeddingError("")), Ok([]), "Embedding failed: ", 0),
        (Ok([1.0]), Err(VectorStoreError("index gone")), "Vector search failed: index gone", 1),
    ],
)
async def test_failures_become_retrieval_errors(embedded, searched, message, searches):
    store = Store(searched)
    result = await VectorRetriever(embedder=Embedder(embedded), store=store).aretrieve("q")
    assert type(result) is Err and type(result.error) is RetrievalError and str(result.error) == message
    assert len(store.searches) == searches


@pytest.mark.asyncio
async def test_the_stores_chunks_come_back_as_returned():
    chunks = [Chunk(id=f"c{i}", content="x", document_id="d", score=s) for i, s in enumerate([0.1, 0.9, 0.5])]
    vector = [0.5, 0.25]
    embedder, store = Embedder(Ok(vector)), Store(Ok(chunks))
    flt = MetadataFilter(must={"lang": "en"})
    retriever = VectorRetriever(embedder=embedder, store=store)
    assert isinstance(retriever, BaseRetriever)

    result = await retriever.aretrieve(query="question", top_k=7, metadata_filter=flt)
    assert type(result) is Ok and result.value is chunks
    assert embedder.texts == ["question"]
    (searched_vector, top_k, passed_filter), = store.searches
    assert searched_vector is vector and top_k == 7 and passed_filter is flt

    await retriever.aretrieve("again")
    assert store.searches[1][1:] == (20, None)


@pytest.mark.asyncio
async def test_a_raised_error_is_not_caught():
    error = RuntimeError("socket closed")
    with pytest.raises(RuntimeError) as caught:
        await VectorRetriever(embedder=Embedder(raises=error), store=Store()).aretrieve("q")
    assert caught.value is error


def test_constructor_takes_only_its_own_arguments():
    with pytest.raises(TypeError):
        VectorRetriever(embedder=Embedder(), store=Store(), collection="x")
