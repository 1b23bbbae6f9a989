"""Typed use of the public road, checked by `mypy --strict` against the installed stubs (scripts/test.sh).

Builds an agent from typed adapters, indexes a document and asks a question; every name and type here must
resolve through the stubs that the wheel ships. The probes below pin the type of everyday objects with
`assert_type`, so that mypy fails when one of them comes back as `Any` or as another type.
tests/python/test_typecheck.py runs the program and the probes that need no service.
"""

import asyncio
from collections.abc import AsyncIterator
from typing import Any

from typing_extensions import assert_type

from sorvex import RAG, RAGAgent
from sorvex.application import (
    ChunkerFactory,
    EmbedderFactory,
    LLMFactory,
    PipelineBuilder,
    RAGAgentBuilder,
    RerankerFactory,
    RetrieverStage,
    VectorStoreFactory,
)
from sorvex.application.graph import END, START, CompiledGraph, GraphBuilder, RAGState, extend, node
from sorvex.application.indexer import Indexer
from sorvex.application.reranker_helper import rerank
from sorvex.domain.entities import AgentConfig, AgentResponse, Chunk, Document, PromptTemplate, Query, QueryContext
from sorvex.domain.interfaces import (
    BaseChunker,
    BaseEmbedder,
    BaseLLMProvider,
    BaseNode,
    BaseReranker,
    VectorStoreAdapter,
)
from sorvex.infrastructure.cache import CachedEmbedder
from sorvex.infrastructure.checkpointers import InMemoryCheckpointer
from sorvex.infrastructure.chunkers import TextChunker
from sorvex.infrastructure.llm_providers import (
    FallbackChain,
    HuggingFacePipelineProvider,
    LlamaCppProvider,
    OpenAIProvider,
)
from sorvex.infrastructure.prompts import InMemoryPromptRegistry
from sorvex.infrastructure.rerankers import CohereReranker
from sorvex.infrastructure.retrievers import VectorRetriever
from sorvex.infrastructure.vector_stores import InMemoryVectorStore, PgVectorStore
from sorvex.shared import AdapterRegistry, PipelineWarning, TypedRegistry
from sorvex.shared.errors import (
    ChunkingError,
    EmbeddingError,
    GenerationError,
    PromptError,
    RerankError,
    RetrievalError,
    VectorStoreError,
)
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
    chunks = assert_type(response.chunks, list[Chunk])
    answer = response.output if isinstance(response.output, str) else ""
    warnings = assert_type(response.warnings, list[PipelineWarning])
    assert all(isinstance(w.message, str) for w in warnings) and chunks and all(c.id in ids for c in chunks)
    return answer, [c.document_id for c in chunks]


# The override that docs/guide.md ("Local models, offline") shows, word for word (tests/python/test_typecheck.py).
class ChatLlamaProvider(LlamaCppProvider):
    """LlamaCppProvider with the model's own chat template: the answer ends where the model ends it."""

    def __init__(self, model_path: str, max_tokens: int = 512, temperature: float = 0.0, **options: Any) -> None:
        super().__init__(model_path, **options)  # n_ctx, n_gpu_layers and llama_cpp.Llama's own options
        self.max_tokens, self.temperature = max_tokens, temperature

    # On your task: hand the messages on as they are.
    def _format_messages(self, messages: list[dict[str, str]]) -> list[dict[str, str]]:
        return [{"role": m.get("role", "user"), "content": m.get("content", "")} for m in messages]

    # On the worker thread; _load() loads the model on the first call.
    def _invoke_sync(self, messages: list[dict[str, str]]) -> str:
        reply = self._load().create_chat_completion(messages, max_tokens=self.max_tokens, temperature=self.temperature)
        answer: str = reply["choices"][0]["message"]["content"]
        return answer


class PromptedPipelineProvider(HuggingFacePipelineProvider):
    """The same steps overridden on the transformers provider: its own prompt text and generation settings."""

    def _format_messages(self, messages: list[dict[str, str]]) -> str:
        return "\n".join(m["content"] for m in messages) + "\nAnswer:"

    def _invoke_sync(self, prompt: str) -> str:
        generated: str = self._load()(prompt, max_new_tokens=32, return_full_text=False)[0]["generated_text"]
        return generated


@node
async def count_step(state: RAGState) -> RAGState:
    state.retry_count += 1
    return state


async def probe() -> dict[str, object]:
    """The everyday objects that need no service, each pinned to its type; returns what they gave, by name."""
    seen: dict[str, object] = {}
    # Factories and registries.
    store = assert_type(VectorStoreFactory.create("in-memory"), VectorStoreAdapter)
    chunker = assert_type(ChunkerFactory.create("text", chunk_size=20), BaseChunker)
    seen["names"] = assert_type(VectorStoreFactory.names(), list[str])
    registry = assert_type(AdapterRegistry.chunker(), TypedRegistry[Any])
    seen["has"] = assert_type(registry.has("text"), bool)
    own: TypedRegistry[BaseChunker] = TypedRegistry("Chunker")
    own.register("text", TextChunker)
    seen["own"] = assert_type(own.create("text"), BaseChunker)

    # The chunker, the embedder and the store.
    document = Document(id="doc", content="Typed stubs describe the one extension module.")
    chunks = assert_type(chunker.chunk(document), Result[list[Chunk], ChunkingError])
    seen["chunks"] = chunks
    pieces = chunks.value if isinstance(chunks, Ok) else []
    embedder = CachedEmbedder(CountingEmbedder())
    vectors = assert_type(await embedder.embed_documents([c.content for c in pieces]),
                          Result[list[list[float]], EmbeddingError])
    seen["cache_size"] = assert_type(embedder.cache_size(), int)
    added = assert_type(await store.aadd_chunks(pieces, vectors.value if isinstance(vectors, Ok) else []),
                        Result[list[str], VectorStoreError])
    seen["added"] = added
    query = assert_type(await embedder.embed_query("typed stubs"), Result[list[float], EmbeddingError])
    found = assert_type(await InMemoryVectorStore().asimilarity_search([1.0, 0.0], top_k=2),
                        Result[list[Chunk], VectorStoreError])
    seen["found"] = found
    seen["search"] = await store.asimilarity_search(query.value if isinstance(query, Ok) else [], top_k=1)
    seen["deleted"] = assert_type(await store.adelete([]), Result[None, VectorStoreError])
    retriever = VectorRetriever(embedder=embedder, store=store)
    seen["retrieved"] = assert_type(await retriever.aretrieve("typed stubs", top_k=1),
                                    Result[list[Chunk], RetrievalError])
    seen["with_score"] = assert_type(pieces[0].with_score(0.5), Chunk) if pieces else None

    # Prompts and checkpoints.
    prompts = InMemoryPromptRegistry()
    template = assert_type(prompts.get("default-rag"), Result[PromptTemplate, PromptError])
    seen["prompt"] = assert_type(template.value.format(), str) if isinstance(template, Ok) else None
    checkpoints = InMemoryCheckpointer()
    assert_type(await checkpoints.aput("thread", {"turn": 1}), None)
    seen["checkpoint"] = await checkpoints.aget("thread")  # a stored state is any object

    # The builders and the graph they compile.
    built = assert_type(PipelineBuilder().add_stage(RetrieverStage(retriever), "retrieve"), PipelineBuilder)
    compiled = assert_type(built.build(checkpointer=InMemoryCheckpointer()), CompiledGraph[RAGState])
    agent = assert_type(RAGAgentBuilder().name("probe").prompt("default-rag").pipeline(compiled).build(), RAGAgent)
    seen["response"] = assert_type(await agent.ainvoke(Query(text="typed stubs")), AgentResponse)
    states = assert_type(agent.astream(Query(text="typed stubs")), AsyncIterator[RAGState])
    seen["streamed"] = [assert_type(s, RAGState) async for s in states]
    graph = assert_type(GraphBuilder[RAGState]().add_node("count", count_step), GraphBuilder[RAGState])
    graph = graph.add_edge(START, "count").add_edge("count", END)
    state = RAGState(query_context=QueryContext(query=Query(text="q")), agent_config=AgentConfig("a", "p"))
    seen["run"] = assert_type(await graph.compile().ainvoke(state), Result[RAGState, Exception])
    seen["blank"] = assert_type(RAG.graph(), GraphBuilder[Any])
    seen["step"] = assert_type(count_step, BaseNode[RAGState])
    seen["extend"] = assert_type(extend([1], [2]), list[int])
    return seen


async def probe_types_only(messages: list[dict[str, str]], document: Document) -> None:
    """Types of adapters that need a service, a model or a key; mypy checks this, nothing runs it."""
    llama = LlamaCppProvider(model_path="model.gguf", n_ctx=2048)
    assert_type(await llama.ainvoke(messages), Result[str, GenerationError])
    assert_type(llama.astream(messages), AsyncIterator[str])
    assert_type(await FallbackChain([llama, OpenAIProvider()]).ainvoke(messages), Result[str, GenerationError])
    chat = ChatLlamaProvider("model.gguf", max_tokens=256, n_ctx=2048)
    assert_type(chat._format_messages(messages), list[dict[str, str]])
    assert_type(await chat.ainvoke(messages), Result[str, GenerationError])
    assert_type(PromptedPipelineProvider("gpt2")._invoke_sync("Hi"), str)
    assert_type(LLMFactory.create("openai", model="m"), BaseLLMProvider)
    assert_type(EmbedderFactory.create("openai"), BaseEmbedder)
    reranker = assert_type(RerankerFactory.create("cohere"), BaseReranker)
    chunks = [Chunk(id="c", content="text", document_id=document.id)]
    assert_type(await CohereReranker(api_key="k").arerank("q", chunks, top_n=1), Result[list[Chunk], RerankError])
    assert_type(await rerank("q", ["a text"], reranker), Result[list[Chunk], RerankError])
    store = PgVectorStore(dsn="postgresql://localhost/db")
    assert_type(await store.asimilarity_search([0.0], top_k=3), Result[list[Chunk], VectorStoreError])
    assert_type(RAG.from_config({"store": {"type": "in-memory"}}), RAGAgent)


if __name__ == "__main__":
    print(asyncio.run(ask("What do typed stubs describe?")))
