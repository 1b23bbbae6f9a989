"""Question answering over a few documents, entirely in this process.

The documents are split by the text chunker, embedded, stored in the in-memory vector store and searched by
cosine similarity; the quick-start agent retrieves, reranks by score and generates through the real graph.
The embedder (hashed bag of words) and the language model (it answers with the context sentence that shares
the most words with the question) are small stand-ins written here, so the example needs no model download,
no server and no API key. Swap in `llm="openai"`, `embedder="openai"` (or any registered key) for real ones.
"""

import asyncio
import hashlib
import math
import re

from sorvex import RAG
from sorvex.application.indexer import Indexer
from sorvex.domain.entities import Document, Query
from sorvex.domain.interfaces import BaseEmbedder, BaseLLMProvider
from sorvex.infrastructure.chunkers import TextChunker
from sorvex.infrastructure.rerankers.noop_reranker import NoOpReranker
from sorvex.infrastructure.vector_stores import InMemoryVectorStore
from sorvex.shared import Ok

DOCUMENTS = [
    Document(
        id="solar",
        content="The Sun is a star at the centre of the Solar System. It holds 99.86% of the system's mass. "
        "Light from the Sun takes about eight minutes to reach the Earth.",
        metadata={"topic": "astronomy"},
    ),
    Document(
        id="tea",
        content="Green tea is made from leaves that are not oxidised. Black tea is fully oxidised, which gives "
        "it a darker colour and a stronger taste. Water for green tea should not be boiling.",
        metadata={"topic": "food"},
    ),
    Document(
        id="rivers",
        content="The Nile and the Amazon are the two longest rivers on Earth. The Amazon carries more water "
        "than any other river. Its basin covers about seven million square kilometres.",
        metadata={"topic": "geography"},
    ),
]

QUESTIONS = [
    "How long does light from the Sun take to reach the Earth?",
    "Why is black tea darker than green tea?",
    "Which river carries the most water?",
]


def words(text: str) -> list[str]:
    return re.findall(r"[a-z0-9]+", text.lower())


class HashingEmbedder(BaseEmbedder):
    """Bag-of-words vectors: every word adds 1 to one of `dims` slots chosen by its hash."""

    def __init__(self, dims: int = 256) -> None:
        self.dims = dims

    def vector(self, text: str) -> list[float]:
        v = [0.0] * self.dims
        for word in words(text):
            v[int.from_bytes(hashlib.blake2b(word.encode(), digest_size=4).digest(), "little") % self.dims] += 1.0
        return v

    async def embed_query(self, text):
        return Ok(self.vector(text))

    async def embed_documents(self, texts):
        return Ok([self.vector(t) for t in texts])


class ExtractiveLLM(BaseLLMProvider):
    """Answers with the context sentence that shares the most words with the question."""

    async def ainvoke(self, messages, **kwargs):
        user = messages[-1]["content"]
        context, _, question = user.rpartition("\n\nQuestion: ")
        asked = set(words(question))
        sentences = re.split(r"(?<=[.!?])\s+", context.removeprefix("Context:\n"))
        best = max(sentences, key=lambda s: len(asked & set(words(s))) / math.sqrt(1 + len(words(s))))
        return Ok(best.strip())

    async def astream(self, messages, **kwargs):
        answer = (await self.ainvoke(messages, **kwargs)).value
        for word in answer.split(" "):
            yield word + " "


async def main() -> None:
    embedder, store = HashingEmbedder(), InMemoryVectorStore()
    indexer = Indexer(embedder=embedder, store=store, chunker=TextChunker(chunk_size=150, chunk_overlap=60))
    for document in DOCUMENTS:
        stored = await indexer.index(document)
        print(f"indexed {document.id!r}: {len(stored.value)} chunks")

    agent = RAG.quickstart(store, llm=ExtractiveLLM(), embedder=embedder, reranker=NoOpReranker(),
                           top_k=5, top_n=2, score_threshold=0.1)  # fmt: skip
    for question in QUESTIONS:
        response = await agent.ainvoke(Query(text=question))
        print(f"\nQ: {question}\nA: {response.output}")
        for source in response.chunks:
            print(f"   from {source.document_id!r} [{source.metadata['chunk_start']}:"
                  f"{source.metadata['chunk_end']}] score {source.score:.3f}")  # fmt: skip


if __name__ == "__main__":
    asyncio.run(main())
