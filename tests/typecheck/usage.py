"""Typed use of the public road, checked by `mypy --strict` against the installed stubs (scripts/test.sh).

Builds an agent from typed adapters, indexes a document and asks a question; every name and type here must
resolve through the stubs that the wheel ships. tests/python/test_typecheck.py runs it.
"""

import asyncio
from collections.abc import AsyncIterator
from typing import Any

from sorvex import RAG, RAGAgent
from sorvex.application.indexer import Indexer
from sorvex.domain.entities import AgentResponse, Chunk, Document, Query
from sorvex.domain.interfaces import BaseEmbedder, BaseLLMProvider
from sorvex.infrastructure.chunkers import TextChunker
from sorvex.infrastructure.vector_stores import InMemoryVectorStore
from sorvex.shared.errors import EmbeddingError, GenerationError
from sorvex.shared.result import Err, Ok, Result


class CountingEmbedder(BaseEmbedder):
    """Two-dimensional vectors: the text's length and its number of spaces."""

    async def embed_query(self, text: str) -> Result[list[float], EmbeddingError]:
        return Ok([float(len(text)), float(text.count(" "))])

    async def embed_documents(self, texts: list[str]) -> Result[list[list[float]], EmbeddingError]:
        return Ok([[float(len(t)), float(t.count(" "))] for t in texts])


class EchoLLM(BaseLLMProvider):
    """Answers with the last message it was given."""

    async def ainvoke(self, messages: list[dict[str, str]], **kwargs: Any) -> Result[str, GenerationError]:
        if not messages:
            return Err(GenerationError("no messages"))
        return Ok(messages[-1]["content"])

    async def astream(self, messages: list[dict[str, str]], **kwargs: Any) -> AsyncIterator[str]:
        yield messages[-1]["content"]


async def ask(question: str) -> tuple[str, list[str]]:
    embedder, store = CountingEmbedder(), InMemoryVectorStore()
    indexer = Indexer(embedder=embedder, store=store, chunker=TextChunker(chunk_size=40, chunk_overlap=0))
    stored = await indexer.index(Document(id="doc", content="Typed stubs describe the one extension module."))
    if isinstance(stored, Err):
        raise RuntimeError(str(stored.error))
    ids: list[str] = stored.value

    agent: RAGAgent = RAG.quickstart(store, llm=EchoLLM(), embedder=embedder, reranker=None, score_threshold=0.0)
    response: AgentResponse = await agent.ainvoke(Query(text=question))
    chunks: list[Chunk] = [c for c in response.chunks if isinstance(c, Chunk)]
    answer = response.output if isinstance(response.output, str) else ""
    warnings: int = len(response.warnings)
    assert warnings >= 0 and chunks and all(c.id in ids for c in chunks)
    return answer, [c.document_id for c in chunks]


if __name__ == "__main__":
    print(asyncio.run(ask("What do typed stubs describe?")))
