"""One agent query (retrieve -> rerank -> generate): sorvex's RAGAgent against the same road in plain Python.

    PYTHONPATH=build/<dir> python bench/query/run.py [--repeat 9] [--sample-ms 40]

Both sides answer one Query through three stages with in-process adapters that return at once (an
embedder, a vector store holding 8 chunks, a reranker keeping the best 5, a language model); the adapters
are the same Python classes on both sides, each given its side's own Ok/Err and chunk class (the reranker
keeps the store's order and scores, so no adapter builds records). sorvex runs
RAGAgent -> CompiledGraph (PipelineBuilder, in-memory checkpoint store, no thread id) -> RetrieverStage over
VectorRetriever, RerankerStage, GeneratorStage with InMemoryPromptRegistry. The Python side runs the engine of
bench/graph/pyengine.py with the same agent, stages, retriever and prompt registry written in Python, with
the same semantics: a new run state per call, warnings for Err results, the chat messages the generate
stage builds, an AgentResponse sharing the final state's lists.

Every figure is microseconds per query through `ainvoke`; a sample is one fresh asyncio loop awaiting N
queries back to back, timed with perf_counter_ns; the sides take turns, sample after sample; each cell shows
the median of the samples and (in brackets) the best one. The ratio is Python time / sorvex time (how many
times faster sorvex is). Goal: the library at least 1.5 times as fast as the Python road (ratio >= 1.5).
"""

import argparse
import asyncio
import dataclasses
import gc
import statistics
import sys
import time
from pathlib import Path
from typing import Any, Optional

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "graph"))

import pyengine  # noqa: E402

# ---- adapters shared by both sides (given their side's Ok) ----------------------------------------------


def adapters(ok, make_chunk):
    chunks = [make_chunk(f"c{i}", f"chunk number {i} " * (i + 1)) for i in range(8)]

    class Embedder:
        async def embed_query(self, text):
            return ok([0.1, 0.2, 0.3])

        async def embed_documents(self, texts):
            return ok([[0.1, 0.2, 0.3] for _ in texts])

    class Store:
        async def asimilarity_search(self, embedding, top_k=20, metadata_filter=None):
            return ok(chunks[:top_k])

    class Reranker:
        async def arerank(self, query, chunks, top_n, score_threshold=0.0):
            return ok(chunks[:top_n])  # already best first: the scores the store gave stand

    class LLM:
        async def ainvoke(self, messages, **kwargs):
            return ok("Paris is the capital of France.")

    return Embedder(), Store(), Reranker(), LLM()


# ---- sorvex ---------------------------------------------------------------------------------------------


def build_sorvex():
    from sorvex.application.agents import RAGAgent
    from sorvex.application.pipeline import PipelineBuilder
    from sorvex.application.stages import GeneratorStage, RerankerStage, RetrieverStage
    from sorvex.domain.entities import AgentConfig, Chunk, Query
    from sorvex.infrastructure.checkpointers import InMemoryCheckpointer
    from sorvex.infrastructure.prompts import InMemoryPromptRegistry
    from sorvex.infrastructure.retrievers import VectorRetriever
    from sorvex.shared.result import Ok

    embedder, store, reranker, llm = adapters(Ok, lambda i, text: Chunk(id=i, content=text, document_id="d"))
    graph = (
        PipelineBuilder()
        .add_stage(RetrieverStage(retriever=VectorRetriever(embedder=embedder, store=store)), "retrieve")
        .add_stage(RerankerStage(reranker=reranker), "rerank")
        .add_stage(GeneratorStage(llm=llm, registry=InMemoryPromptRegistry()), "generate")
        .build(checkpointer=InMemoryCheckpointer())
    )
    agent = RAGAgent(graph=graph, config=AgentConfig(name="bench", prompt_name="default-rag"))
    return agent, Query(text="What is the capital of France?")


# ---- the same road in plain Python ----------------------------------------------------------------------


@dataclasses.dataclass
class Chunk:
    id: str
    content: str
    document_id: str
    score: float = 0.0
    metadata: dict = dataclasses.field(default_factory=dict)

    def with_score(self, score):
        return Chunk(id=self.id, content=self.content, document_id=self.document_id, score=score,
                     metadata=self.metadata)


@dataclasses.dataclass
class Query:
    text: str
    metadata_filter: Any = None
    session_id: Optional[str] = None
    extra: dict = dataclasses.field(default_factory=dict)


@dataclasses.dataclass
class RetrievalConfig:
    top_k: int = 20
    top_n: int = 5
    score_threshold: float = 0.45
    min_results: int = 1


@dataclasses.dataclass
class AgentConfig:
    name: str
    prompt_name: str
    retrieval: RetrievalConfig = dataclasses.field(default_factory=RetrievalConfig)
    output: Any = None
    memory: Any = None
    stream: bool = False
    accept_agent_input: bool = False


@dataclasses.dataclass
class QueryContext:
    query: Query
    session_id: Optional[str] = None
    history: list = dataclasses.field(default_factory=list)


@dataclasses.dataclass
class RAGState:
    query_context: QueryContext
    agent_config: AgentConfig
    metadata_filter: Any = None
    chunks: list = dataclasses.field(default_factory=list)
    reranker_scores: dict = dataclasses.field(default_factory=dict)
    answer: Optional[str] = None
    structured_answer: Any = None
    stream_gen: Any = None
    low_confidence: bool = False
    retry_count: int = 0
    warnings: list = dataclasses.field(default_factory=list)
    parallel_results: list = dataclasses.field(default_factory=list)
    extra: dict = dataclasses.field(default_factory=dict)


@dataclasses.dataclass
class AgentResponse:
    output: Any = None
    structured: Any = None
    chunks: list = dataclasses.field(default_factory=list)
    warnings: list = dataclasses.field(default_factory=list)
    metadata: dict = dataclasses.field(default_factory=dict)


@dataclasses.dataclass(frozen=True)
class PipelineWarning:
    message: str
    stage: str


@dataclasses.dataclass
class PromptTemplate:
    name: str
    template: str
    variables: list = dataclasses.field(default_factory=list)

    def format(self, **values):
        return self.template.format(**values)


Ok, Err = pyengine.Ok, pyengine.Err
DEFAULT_RAG = PromptTemplate(
    name="default-rag",
    template="You are a helpful assistant. Answer the user's question using ONLY the provided context. "
    "If the context does not contain enough information, say so.",
)


class PromptRegistry:
    def __init__(self):
        self._store = {DEFAULT_RAG.name: DEFAULT_RAG}

    def get(self, name):
        template = self._store.get(name)
        if template is not None:
            return Ok(template)
        return Err(KeyError(name))


class VectorRetriever:
    def __init__(self, embedder, store):
        self._embedder = embedder
        self._store = store

    async def aretrieve(self, query, top_k=20, metadata_filter=None):
        embedded = await self._embedder.embed_query(query)
        if isinstance(embedded, Err):
            return Err(RuntimeError(f"Embedding failed: {embedded.error}"))
        found = await self._store.asimilarity_search(embedding=embedded.value, top_k=top_k,
                                                     metadata_filter=metadata_filter)
        if isinstance(found, Err):
            return Err(RuntimeError(f"Vector search failed: {found.error}"))
        return Ok(found.value)


class RetrieverStage:
    def __init__(self, retriever):
        self._retriever = retriever

    async def run(self, state):
        result = await self._retriever.aretrieve(query=state.query_context.query.text,
                                                 top_k=state.agent_config.retrieval.top_k,
                                                 metadata_filter=state.metadata_filter)
        if isinstance(result, Err):
            state.warnings.append(PipelineWarning(message=f"Retrieval failed: {result.error}", stage="RetrieverStage"))
            state.chunks = []
        else:
            state.chunks = result.value
        return state


class RerankerStage:
    def __init__(self, reranker, config=None):
        self._reranker = reranker
        self._config = config

    async def run(self, state):
        if not state.chunks:
            return state
        limits = self._config or state.agent_config.retrieval
        result = await self._reranker.arerank(query=state.query_context.query.text, chunks=state.chunks,
                                              top_n=limits.top_n, score_threshold=limits.score_threshold)
        if isinstance(result, Err):
            state.warnings.append(PipelineWarning(message=f"Reranking failed: {result.error}", stage="RerankerStage"))
        else:
            state.chunks = result.value
            state.reranker_scores = {c.id: c.score for c in result.value}
        return state


class GeneratorStage:
    def __init__(self, llm, registry=None):
        self._llm = llm
        self._registry = registry

    async def run(self, state):
        result = self._registry.get(state.agent_config.prompt_name)
        system = result.value.format() if isinstance(result, Ok) else "You are a helpful assistant."
        context = "\n\n".join(c.content for c in state.chunks)
        user = f"Context:\n{context}\n\nQuestion: {state.query_context.query.text}"
        messages = [{"role": "system", "content": system}, *state.query_context.history,
                    {"role": "user", "content": user}]
        result = await self._llm.ainvoke(messages)
        if isinstance(result, Err):
            state.warnings.append(PipelineWarning(message=f"Generation failed: {result.error}", stage="GeneratorStage"))
        else:
            state.answer = result.value
        return state


class RAGAgent:
    def __init__(self, graph, config):
        self._graph = graph
        self._config = config

    async def ainvoke(self, query, *, thread_id=None, history=None):
        context = QueryContext(query=query, session_id=query.session_id, history=history if history else [])
        state = RAGState(query_context=context, agent_config=self._config, metadata_filter=query.metadata_filter)
        result = await self._graph.ainvoke(state, thread_id=thread_id)
        if isinstance(result, Err):
            return AgentResponse(warnings=[], metadata={"error": str(result.error)})
        final = result.value
        return AgentResponse(output=final.answer, structured=final.structured_answer, chunks=final.chunks,
                             warnings=final.warnings)


def build_python():
    embedder, store, reranker, llm = adapters(Ok, lambda i, text: Chunk(id=i, content=text, document_id="d"))
    nodes = {
        "retrieve": RetrieverStage(VectorRetriever(embedder, store)),
        "rerank": RerankerStage(reranker),
        "generate": GeneratorStage(llm, PromptRegistry()),
    }
    edges = [(pyengine.START, "retrieve"), ("retrieve", "rerank"), ("rerank", "generate"), ("generate", pyengine.END)]
    graph = pyengine.CompiledGraph(nodes, edges, pyengine.DictCheckpointer(), 200, None)
    return RAGAgent(graph, AgentConfig(name="bench", prompt_name="default-rag")), Query(text="What is the capital of France?")


GOAL = 1.5  # Python time / sorvex time

# ---- measuring ------------------------------------------------------------------------------------------


def batch_of(agent, query):
    async def batch(runs):
        start = time.perf_counter_ns()
        for _ in range(runs):
            await agent.ainvoke(query)
        return time.perf_counter_ns() - start

    return batch


def check(agent, query):
    response = asyncio.run(agent.ainvoke(query))
    assert response.output == "Paris is the capital of France.", response
    assert [c.id for c in response.chunks] == ["c0", "c1", "c2", "c3", "c4"] and response.warnings == []


def sample(batch, runs):
    loop = asyncio.new_event_loop()
    try:
        gc.collect()
        return loop.run_until_complete(batch(runs)) / runs / 1000.0
    finally:
        loop.close()


def calibrate(batch, sample_ms):
    runs = 16
    while True:
        per_run_us = sample(batch, runs)
        if per_run_us * runs >= sample_ms * 1000 / 4:
            return max(16, int(sample_ms * 1000 / per_run_us))
        runs *= 4


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=9, help="samples per side")
    parser.add_argument("--sample-ms", type=float, default=40.0, help="length of one sample")
    args = parser.parse_args()

    sides = {"sorvex": build_sorvex(), "python": build_python()}
    for agent, query in sides.values():
        check(agent, query)
    batches = {name: batch_of(*built) for name, built in sides.items()}
    runs = {name: calibrate(batch, args.sample_ms) for name, batch in batches.items()}
    samples = {name: [] for name in batches}
    for _ in range(args.repeat):
        for name, batch in batches.items():
            samples[name].append(sample(batch, runs[name]))

    def cell(name):
        return f"{statistics.median(samples[name]):7.2f} [{min(samples[name]):6.2f}]"

    ratio = statistics.median(samples["python"]) / statistics.median(samples["sorvex"])
    print(f"Python {sys.version.split()[0]}; µs per query, median [best] of {args.repeat} samples")
    print(f"{'workload':<34} {'sorvex':>17} {'python engine':>17} {'python/sorvex':>14}")
    print(f"{'retrieve -> rerank -> generate':<34} {cell('sorvex'):>17} {cell('python'):>17} {ratio:>13.2f}x")
    print(f"goal (sorvex >= 1.5x the Python engine): {'met' if ratio >= GOAL else 'NOT met'}")


if __name__ == "__main__":
    main()
