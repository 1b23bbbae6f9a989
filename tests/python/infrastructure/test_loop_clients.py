"""The adapter kit's clients per event loop, as applications meet them: a call per ``asyncio.run`` (sync web
views, task queues, scripts), threads with loops of their own that are never closed, a loop closed without
shutting it down."""

import asyncio
import gc
import os
import sys
import threading
import warnings
import weakref

import pytest

import fakes.anthropic
import fakes.cohere
import fakes.openai
import sorvex.infrastructure
from sorvex.infrastructure.embedders import CohereEmbedder, OpenAIEmbedder
from sorvex.infrastructure.llm_providers import AnthropicProvider, OpenAIProvider
from sorvex.shared.result import Ok

from .contract_kit import loop_clients, loops_leave_nothing

USER = [{"role": "user", "content": "Hi?"}]


@pytest.fixture(autouse=True)
def _no_ambient_settings(monkeypatch):
    for name in ("OPENAI_API_KEY", "OPENAI_BASE_URL", "OPENAI_ORG_ID", "OPENAI_PROJECT_ID", "ANTHROPIC_API_KEY",
                 "ANTHROPIC_AUTH_TOKEN"):
        monkeypatch.delenv(name, raising=False)


@pytest.fixture
def server(fake_server, monkeypatch):
    # The Anthropic provider and the OpenAI embedder take no endpoint of their own: their clients read it here.
    monkeypatch.setenv("ANTHROPIC_BASE_URL", fake_server.url)
    monkeypatch.setenv("OPENAI_BASE_URL", fake_server.url + "/v1")
    fakes.openai.install(fake_server, answer="Hello.")
    fakes.anthropic.install(fake_server, answer="Hello.")
    return fakes.cohere.install(fake_server)


def openai_provider(server):
    return OpenAIProvider(api_key="sk-test", base_url=server.url + "/v1"), lambda p: p.ainvoke(USER)


def anthropic_provider(server):
    return AnthropicProvider(api_key="k"), lambda p: p.ainvoke(USER)


def openai_embedder(server):
    return OpenAIEmbedder(api_key="sk-test"), lambda e: e.embed_query("q")


def cohere_embedder(server):
    return CohereEmbedder(api_key="co-test"), lambda e: e.embed_query("q")


ADAPTERS = [openai_provider, anthropic_provider, openai_embedder, cohere_embedder]


@pytest.mark.parametrize("adapter", ADAPTERS, ids=lambda a: a.__name__)
def test_a_call_per_asyncio_run_closes_each_loops_client_inside_it(server, adapter):
    made, call = adapter(server)

    async def one_call():
        result = await call(made)
        assert isinstance(result, Ok), result

    with loops_leave_nothing():
        for _ in range(30):
            asyncio.run(one_call())


# Collecting a loop nobody closed, asyncio 3.13's own finaliser fails to close it (its wake-up sockets went first).
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
@pytest.mark.parametrize("adapter", [openai_provider, cohere_embedder], ids=lambda a: a.__name__)
def test_loops_left_open_by_ended_threads_are_not_kept_alive(server, adapter):
    """Threads that run calls in loops they never close: once the threads end, nothing the adapter keeps holds
    their loops (or, through them, the clients and their sockets)."""
    made, call = adapter(server)
    loops, results = [], []

    def work():
        loop = asyncio.new_event_loop()
        loops.append(weakref.ref(loop))
        results.append(loop.run_until_complete(call(made)))

    threads = [threading.Thread(target=work) for _ in range(10)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert all(isinstance(result, Ok) for result in results) and len(results) == 10
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ResourceWarning)  # asyncio's word for sockets of loops nobody closed
        gc.collect()
    assert [ref for ref in loops if ref() is not None] == []


def test_a_loop_closed_without_shutting_down_closes_its_clients_inside_it(server):
    """A loop closed without loop.shutdown_asyncgens() still closes its clients inside itself as it closes;
    nothing is sent to the loop that runs next, and the loop goes once dropped."""
    made, call = openai_provider(server)
    with loops_leave_nothing():
        loop = asyncio.new_event_loop()
        assert isinstance(loop.run_until_complete(call(made)), Ok)
        loop.close()
        assert loop.is_closed()
        assert isinstance(asyncio.run(call(made)), Ok)
        gone = weakref.ref(loop)
        del loop
    assert gone() is None


def tracer(previous):
    """A first-iteration hook as a tracer writes one: it reads the generator's code, then hands it on."""
    def hook(agen):
        hook.seen.append(agen.ag_code.co_name)
        previous(agen)
    hook.seen = []
    return hook


def keeper(previous):
    """A first-iteration hook that keeps the generators itself and hands none on."""
    def hook(agen):
        hook.seen.append(agen)
    hook.seen = []
    return hook


@pytest.mark.parametrize("hook", [tracer, keeper])
@pytest.mark.parametrize("adapter", [openai_provider, cohere_embedder], ids=lambda a: a.__name__)
def test_another_first_iteration_hook_changes_nothing(server, adapter, hook):
    """An application that sets its own asynchronous-generator hooks inside the loop: the adapter's calls work,
    and its clients are still closed inside the loop."""
    made, call = adapter(server)

    async def main():
        hooks = sys.get_asyncgen_hooks()
        sys.set_asyncgen_hooks(firstiter=hook(hooks.firstiter), finalizer=hooks.finalizer)
        return await call(made)

    with loops_leave_nothing():
        for _ in range(3):
            assert isinstance(asyncio.run(main()), Ok)


def test_a_client_that_never_finishes_closing_is_let_go(server, monkeypatch):
    """A client whose close never ends (it even ignores its cancellation) does not keep asyncio.run from
    returning: it is let go once the bound has passed, and nothing is logged for it."""
    monkeypatch.setattr(sorvex.infrastructure._LoopClients, "close_timeout", 0.2)
    made, call = openai_provider(server)

    class Stuck:
        def __init__(self, pool):
            self.pool = pool

        async def aclose(self):
            await self.pool.aclose()
            while True:
                try:
                    await asyncio.sleep(3600)
                except asyncio.CancelledError:
                    pass

    async def call_with_stuck_pools():
        result = await call(made)
        pools = loop_clients()
        assert pools
        for key, pool in list(pools.items()):
            pools[key] = Stuck(pool)
        return result

    outcome = []
    with loops_leave_nothing():
        runner = threading.Thread(target=lambda: outcome.append(asyncio.run(call_with_stuck_pools())), daemon=True)
        runner.start()
        runner.join(30)
        assert not runner.is_alive(), "asyncio.run waited for the stuck close"
    assert isinstance(outcome[0], Ok)


def test_uvloop_closes_the_clients_inside_its_loops(server):
    uvloop = pytest.importorskip("uvloop")
    made, call = openai_provider(server)
    with loops_leave_nothing():
        for _ in range(5):
            loop = uvloop.new_event_loop()
            try:
                assert isinstance(loop.run_until_complete(call(made)), Ok)
                loop.run_until_complete(loop.shutdown_asyncgens())
            finally:
                loop.close()


def test_a_loop_closes_its_pools_and_not_the_client_or_its_credential(server):
    """Every loop sends through the provider's one Anthropic client and its credential provider (a profile's or a
    workload identity's): a loop that closes closes its own connection pools, and the client and its credential
    stay open for the loops after it."""
    made, call = anthropic_provider(server)

    class Credential:
        closed = False

        def close(self):
            self.closed = True

    made._client.credentials = credential = Credential()
    with loops_leave_nothing():
        for _ in range(3):
            assert isinstance(asyncio.run(call(made)), Ok)
    assert not credential.closed


# ---- adapters built per request inside one long-lived loop -----------------------------------------------------

REQUESTS = 300


def tavily_retriever(server, monkeypatch):
    import tavily

    import fakes.tavily
    import sorvex.infrastructure.retrievers.tavily_retriever as module

    monkeypatch.setattr(tavily, "AsyncTavilyClient", fakes.tavily.client_class(server))
    monkeypatch.setattr(module._TavilyClientManager, "_clients", {}, raising=False)
    fakes.tavily.install(server)
    return lambda key: module.TavilyRetriever(api_key=key), lambda r: r.aretrieve("q")


def per_tenant(server, monkeypatch):
    """Each HTTP adapter family as an application builds it per request: (make(key), call)."""
    from sorvex.domain.entities import Chunk
    from sorvex.infrastructure.llm_providers import GroqProvider
    from sorvex.infrastructure.llm_providers.azure import AzureOpenAIProvider
    from sorvex.infrastructure.rerankers import CohereReranker

    url = server.url
    chunks = [Chunk(id="c", content="text", document_id="d")]
    return {
        "openai_provider": (lambda key: OpenAIProvider(api_key=key, base_url=url + "/v1"), lambda p: p.ainvoke(USER)),
        "azure_provider": (lambda key: AzureOpenAIProvider(api_key=key, azure_endpoint=url), lambda p: p.ainvoke(USER)),
        "compatible_preset": (lambda key: GroqProvider(api_key=key, base_url=url + "/v1"), lambda p: p.ainvoke(USER)),
        "openai_embedder": (lambda key: OpenAIEmbedder(api_key=key), lambda e: e.embed_query("q")),
        "anthropic_provider": (lambda key: AnthropicProvider(api_key=key), lambda p: p.ainvoke(USER)),
        "cohere_embedder": (lambda key: CohereEmbedder(api_key=key), lambda e: e.embed_query("q")),
        "cohere_reranker": (lambda key: CohereReranker(api_key=key), lambda r: r.arerank("q", chunks, top_n=1)),
        "tavily_retriever": tavily_retriever(server, monkeypatch),
    }  # fmt: skip


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="counts descriptors through /proc")
@pytest.mark.parametrize(
    "family",
    ["openai_provider", "azure_provider", "compatible_preset", "openai_embedder", "anthropic_provider",
     "cohere_embedder", "cohere_reranker", "tavily_retriever"],
)  # fmt: skip
def test_adapters_built_per_request_share_the_loops_one_pool(server, monkeypatch, family):
    """A server loop that builds the adapter anew for every request, with each tenant's key: the loop keeps one
    connection pool for them all (its settings are the same), so descriptors (this process holds both ends of
    each connection to the fake) stay flat however many requests it serves."""
    make, call = per_tenant(server, monkeypatch)[family]

    async def serve():
        assert isinstance(await call(make("tenant-first")), Ok)
        first = open_descriptors()
        for request in range(REQUESTS):
            result = await call(make(f"tenant-{request}"))
            assert isinstance(result, Ok), result
        return first, open_descriptors(), len(loop_clients())

    with loops_leave_nothing():
        first, last, pools = asyncio.run(serve())
    assert last - first <= 4, f"{last - first} descriptors more after {REQUESTS} requests"
    assert pools == 1


def test_a_loop_keeps_one_pool_per_distinct_pool_settings(server, monkeypatch):
    """The pools are keyed by what makes them, never by adapter: the OpenAI and Anthropic clients (httpx2, the same
    limits) share one, Cohere's and Tavily's (httpx) another."""
    families = per_tenant(server, monkeypatch)

    async def every_family():
        for make, call in families.values():
            assert isinstance(await call(make("tenant")), Ok)
        return sorted(type(pool).__module__.partition(".")[0] for pool in loop_clients().values())

    with loops_leave_nothing():
        assert asyncio.run(every_family()) == ["httpx", "httpx2"]
