"""In-process adapters for the agent, indexer and configuration tests. Each returns at once, records what
it was called with, and takes (and keeps) whatever keyword settings a factory passes."""

from sorvex.domain.entities import Chunk
from sorvex.shared.errors import EmbeddingError, VectorStoreError
from sorvex.shared.registry import AdapterRegistry
from sorvex.shared.result import Err, Ok


class FakeLLM:
    def __init__(self, answer="the answer", **settings):
        self.answer = answer
        self.settings = settings
        self.messages = []

    async def ainvoke(self, messages, **kwargs):
        self.messages.append(messages)
        return Ok(self.answer)

    async def astream(self, messages, **kwargs):
        for piece in self.answer.split():
            yield piece


class FakeEmbedder:
    """One vector per text; `fail_on` (1-based call numbers) or `short_on` make a call fail or come up one short."""

    def __init__(self, fail_on=(), short_on=(), log=None, **settings):
        self.settings = settings
        self.fail_on = fail_on
        self.short_on = short_on
        self.calls = []
        self.log = log

    async def embed_query(self, text):
        return Ok([float(len(text)), 1.0])

    async def embed_documents(self, texts):
        self.calls.append(list(texts))
        if self.log is not None:
            self.log.append(("embed", len(texts)))
        n = len(self.calls)
        if n in self.fail_on:
            return Err(EmbeddingError(f"embedder down on call {n}"))
        vectors = [[float(i), 1.0] for i in range(len(texts))]
        return Ok(vectors[:-1] if n in self.short_on else vectors)


class FakeStore:
    def __init__(self, chunks=None, fail_on=(), log=None, **settings):
        self.settings = settings
        self.chunks = list(chunks or [])
        self.fail_on = fail_on
        self.adds = []
        self.log = log

    async def asimilarity_search(self, embedding, top_k=20, metadata_filter=None):
        return Ok(self.chunks[:top_k])

    async def aadd_chunks(self, chunks, embeddings):
        self.adds.append((list(chunks), embeddings))
        if self.log is not None:
            self.log.append(("store", len(chunks)))
        if len(self.adds) in self.fail_on:
            return Err(VectorStoreError(f"store down on call {len(self.adds)}"))
        return Ok([f"stored-{c.id}" for c in chunks])

    async def adelete(self, ids):
        return Ok(None)


class FakeReranker:
    """Keeps the best `top_n` chunks by their length, scored 1.0, 0.9, ..."""

    def __init__(self, **settings):
        self.settings = settings

    async def arerank(self, query, chunks, top_n, score_threshold=0.0):
        best = sorted(chunks, key=lambda c: -len(c.content))[:top_n]
        return Ok([c.with_score(1.0 - i / 10) for i, c in enumerate(best)])


def chunk(i, content=None):
    return Chunk(id=f"c{i}", content=content or f"text {i}", document_id="d")


TEST_KEYS = {"llm": ("test-llm", FakeLLM), "embedder": ("test-embedder", FakeEmbedder),
             "vector_store": ("test-store", FakeStore), "reranker": ("test-reranker", FakeReranker)}  # fmt: skip


def register_fakes():
    """Registers the fakes under their test keys (idempotent: the registry is process-wide)."""
    for category, (key, cls) in TEST_KEYS.items():
        getattr(AdapterRegistry, category)().register(key, cls)
