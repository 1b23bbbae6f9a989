"""RAG.quickstart: keys and ready instances, the graph it wires, its defaults and its failures."""

import inspect

import pytest

from sorvex import RAG
from sorvex.application.agents import RAGAgent
from sorvex.application.indexer import Indexer
from sorvex.domain.entities import Chunk, Document, OutputConfig, OutputMode, Query, RetrievalConfig
from sorvex.infrastructure.checkpointers import InMemoryCheckpointer
from sorvex.infrastructure.chunkers import TextChunker
from sorvex.infrastructure.prompts import InMemoryPromptRegistry
from sorvex.infrastructure.retrievers import VectorRetriever
from sorvex.infrastructure.vector_stores import InMemoryVectorStore
from sorvex.shared.errors import RegistryError
from sorvex.shared.registry import AdapterRegistry
from sorvex.shared.result import Ok

from .application.adapters import FakeEmbedder, FakeLLM, FakeReranker, FakeStore, chunk, register_fakes

KEYS = {"llm": "test-llm", "embedder": "test-embedder", "store": "test-store"}


@pytest.fixture(autouse=True)
def fakes():
    register_fakes()


def parts(agent):
    """(node names, provider, retriever, reranker or None, prompt registry) of a quick-start agent."""
    nodes = agent._graph._nodes
    reranker = nodes["rerank"]._reranker if "rerank" in nodes else None
    return list(nodes), nodes["generate"]._llm, nodes["retrieve"]._retriever, reranker, nodes["generate"]._registry


def test_keys_build_the_default_agent_and_only_the_provider_gets_the_extra_arguments():
    agent = RAG.quickstart(**KEYS, model="m-1", temperature=0.2)
    names, llm, retriever, reranker, registry = parts(agent)
    assert type(agent) is RAGAgent and names == ["retrieve", "generate"] and reranker is None
    assert type(llm) is FakeLLM and llm.settings == {"model": "m-1", "temperature": 0.2}
    assert type(retriever) is VectorRetriever
    assert type(retriever._embedder) is FakeEmbedder and retriever._embedder.settings == {}
    assert type(retriever._store) is FakeStore and retriever._store.settings == {}
    assert type(registry) is InMemoryPromptRegistry
    assert type(agent._graph._checkpointer) is InMemoryCheckpointer
    assert (agent._graph._max_steps, agent._graph._event_bus) == (200, None)
    cfg = agent._config
    assert (cfg.name, cfg.prompt_name, cfg.memory, cfg.stream, cfg.accept_agent_input) == (
        "quickstart-agent", "default-rag", None, False, False)  # fmt: skip
    assert cfg.retrieval == RetrievalConfig(20, 5, 0.45, 1) and cfg.output == OutputConfig(mode=OutputMode.OFF)


def test_ready_instances_bypass_the_registry_and_ignore_the_extra_arguments():
    llm, embedder, store, reranker = FakeLLM(), FakeEmbedder(), FakeStore(), FakeReranker()
    agent = RAG.quickstart(store, llm=llm, embedder=embedder, reranker=reranker, model="ignored")
    names, used_llm, retriever, used_reranker, _ = parts(agent)
    assert names == ["retrieve", "rerank", "generate"]
    assert (used_llm, retriever._embedder, retriever._store, used_reranker) == (llm, embedder, store, reranker)
    assert llm.settings == {} and agent._graph._nodes["rerank"]._config is None


def test_parameters_bind_by_position_in_the_documented_order():
    agent = RAG.quickstart("test-store", "test-llm", "test-embedder", "test-reranker", "p", 7, 3, -0.5)
    names, *_ = parts(agent)
    assert names == ["retrieve", "rerank", "generate"]
    assert agent._config.prompt_name == "p"
    assert agent._config.retrieval == RetrievalConfig(top_k=7, top_n=3, score_threshold=-0.5)
    assert str(inspect.signature(RAG.quickstart)) == (
        "(store, llm='openai', embedder='openai', reranker=None, prompt='default-rag', top_k=20, top_n=5, "
        "score_threshold=0.45, **kwargs)"
    )
    assert RAG.quickstart.__doc__ == (
        "Build a fully wired RAGAgent with sensible defaults.\n\n"
        "Strings are resolved through the AdapterRegistry.\n"
        "Passing a built instance bypasses resolution."
    )


def test_a_reranker_key_is_created_without_arguments():
    agent = RAG.quickstart(**KEYS, reranker="test-reranker", top_n=9)
    *_, reranker, _ = parts(agent)
    assert type(reranker) is FakeReranker and reranker.settings == {}


def test_an_unknown_key_is_a_registry_error_and_the_reranker_is_resolved_last():
    built = []

    class Recorded(FakeLLM):
        def __init__(self, **settings):
            built.append("llm")
            super().__init__(**settings)

    AdapterRegistry.llm().register("recorded-llm", Recorded)
    with pytest.raises(RegistryError) as raised:
        RAG.quickstart(**{**KEYS, "llm": "recorded-llm"}, reranker="")
    assert str(raised.value).startswith("Unknown Reranker ''. Available: [")
    assert built == ["llm"]  # the provider was built before the reranker key failed

    with pytest.raises(RegistryError) as raised:
        RAG.quickstart(**{**KEYS, "store": "no-such-store"})
    names = AdapterRegistry.vector_store().names()
    assert str(raised.value) == f"Unknown VectorStore 'no-such-store'. Available: {names!r}"


def test_a_store_class_that_needs_arguments_fails_with_its_own_type_error():
    class NeedsCollection(FakeStore):
        def __init__(self, collection, **settings):
            super().__init__(**settings)

    AdapterRegistry.vector_store().register("needs-collection", NeedsCollection)
    with pytest.raises(TypeError, match="collection"):
        RAG.quickstart(**{**KEYS, "store": "needs-collection"})


@pytest.mark.asyncio
async def test_an_unknown_prompt_falls_back_to_the_default_system_prompt_at_run_time():
    llm = FakeLLM()
    agent = RAG.quickstart(FakeStore([chunk(1)]), llm=llm, embedder=FakeEmbedder(), prompt="no-such-prompt")
    response = await agent.ainvoke(Query(text="q"))
    assert response.output == "the answer"
    assert llm.messages[0][0] == {
        "role": "system",
        "content": "You are a helpful assistant. Answer the question using the provided context.",
    }


def test_two_agents_share_only_what_the_caller_passed_to_both():
    store = FakeStore()
    first = RAG.quickstart(store, llm="test-llm", embedder="test-embedder")
    second = RAG.quickstart(store, llm="test-llm", embedder="test-embedder")
    a, b = parts(first), parts(second)
    assert a[2]._store is b[2]._store is store
    assert a[1] is not b[1] and a[2]._embedder is not b[2]._embedder
    assert a[4] is not b[4] and first._graph is not second._graph
    assert first._graph._checkpointer is not second._graph._checkpointer


@pytest.mark.asyncio
async def test_the_agent_answers_from_the_store_with_the_built_in_prompt():
    llm = FakeLLM("forty-two")
    store = FakeStore([Chunk(id="a", content="The answer is 42.", document_id="d", score=0.9)])
    agent = RAG.quickstart(store, llm=llm, embedder=FakeEmbedder(), score_threshold=0.0)
    response = await agent.ainvoke(Query(text="What is the answer?"))
    assert response.output == "forty-two"
    system, user = llm.messages[0]
    assert system["content"].startswith("You are a helpful assistant. Answer the user's question using ONLY")
    assert "The answer is 42." in user["content"] and "What is the answer?" in user["content"]


class WordEmbedder:
    """Bag-of-words vectors over a fixed vocabulary: enough for cosine search to find the right chunk."""

    VOCABULARY = ["sun", "light", "minutes", "tea", "oxidised", "river", "water", "amazon"]

    async def embed_query(self, text):
        return Ok(self.vector(text))

    async def embed_documents(self, texts):
        return Ok([self.vector(t) for t in texts])

    def vector(self, text):
        words = text.lower().replace(".", " ").replace("?", " ").split()
        return [float(sum(w.startswith(v) for w in words)) for v in self.VOCABULARY]


@pytest.mark.asyncio
async def test_end_to_end_over_the_in_memory_store_with_the_text_chunker():
    llm = FakeLLM("eight minutes")
    embedder = WordEmbedder()
    agent = RAG.quickstart("in-memory", llm=llm, embedder=embedder, top_k=2, score_threshold=0.0)
    store = agent._graph._nodes["retrieve"]._retriever._store
    assert type(store) is InMemoryVectorStore and store._chunks == []

    indexer = Indexer(embedder=embedder, store=store, chunker=TextChunker(chunk_size=60, chunk_overlap=10))
    documents = [
        Document(id="sun", content="Light from the Sun takes about eight minutes to reach us. " * 2),
        Document(id="tea", content="Black tea is oxidised; green tea is not oxidised at all.", metadata={"k": 1}),
        Document(id="river", content="The Amazon carries more water than any other river."),
    ]
    for document in documents:
        assert isinstance(await indexer.index(document), Ok)
    assert len(store._chunks) == 5

    response = await agent.ainvoke(Query(text="How many minutes does sunlight take?"))
    assert response.output == "eight minutes"
    assert [c.document_id for c in response.chunks] == ["sun", "sun"]
    assert all(c.metadata["chunk_end"] - c.metadata["chunk_start"] <= 60 for c in response.chunks)
    assert "Light from the Sun" in llm.messages[0][1]["content"]


@pytest.mark.asyncio
async def test_default_keys_reach_the_openai_service_through_its_client(fake_server, monkeypatch):
    from fakes.openai import install
    from sorvex.infrastructure.embedders import OpenAIEmbedder
    from sorvex.infrastructure.llm_providers import OpenAIProvider

    install(fake_server, answer="From the service.")
    monkeypatch.setenv("OPENAI_API_KEY", "sk-test")
    monkeypatch.setenv("OPENAI_BASE_URL", fake_server.url + "/v1")
    agent = RAG.quickstart("in-memory", model="gpt-test")
    _, llm, retriever, _, _ = parts(agent)
    assert type(llm) is OpenAIProvider and llm._model == "gpt-test"
    assert type(retriever._embedder) is OpenAIEmbedder and type(retriever._store) is InMemoryVectorStore

    indexer = Indexer(embedder=retriever._embedder, store=retriever._store, chunker=TextChunker(chunk_size=20))
    assert isinstance(await indexer.index(Document(id="d", content="A short document of forty characters.")), Ok)
    response = await agent.ainvoke(Query(text="What is in the document?"))
    assert response.output == "From the service."
    paths = [(r.path, r.json["model"]) for r in fake_server.requests]
    assert paths == [("/v1/embeddings", "text-embedding-3-small"), ("/v1/embeddings", "text-embedding-3-small"),
                     ("/v1/chat/completions", "gpt-test")]  # fmt: skip
    assert fake_server.requests[-1].headers["authorization"] == "Bearer sk-test"
