"""The adapter kit's clients per event loop, as applications meet them: a call per ``asyncio.run`` (sync web
views, task queues, scripts), threads with loops of their own that are never closed, a loop closed without
shutting it down."""

import asyncio
import gc
import logging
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


class Closing:
    """A client as the kit keeps one, made in the running loop: records each loop its close ran in."""

    def __init__(self):
        self.loop = asyncio.get_running_loop()  # as a client's connections refer to their loop
        self.closed_in = []

    def mark(self):
        self.closed_in.append(asyncio.get_running_loop())


class AsyncClose(Closing):
    async def aclose(self):
        await asyncio.sleep(0)
        self.mark()


class SyncClose(Closing):
    def close(self):
        self.mark()


class ContextExit(Closing):
    async def __aenter__(self):
        return self

    async def __aexit__(self, *exc_info):
        self.mark()


async def marked_later(client):
    await asyncio.sleep(0)
    client.mark()


class Stuck(Closing):
    """A close that never ends by itself. Cancelled, it records that if it ignores it; if it ``heeds`` it, it
    first lets its connection go, which takes a few turns of the loop (as redis.asyncio's close waits for each
    connection's own), then records that and ends."""

    def __init__(self, heeds):
        super().__init__()
        self.heeds = heeds

    async def aclose(self):
        while True:
            try:
                await asyncio.sleep(3600)
            except asyncio.CancelledError:
                if self.heeds:
                    for _ in range(3):
                        await asyncio.sleep(0)
                self.mark()
                if self.heeds:
                    raise


async def keep(server, *made):
    """After an adapter's first call in the running loop, keeps in the loop's holder the clients that
    ``made`` (each a function of no arguments returning (client, closer)) makes there, as the kit keeps its own;
    returns them."""
    adapter, call = openai_provider(server)
    assert isinstance(await call(adapter), Ok)
    kept = asyncio.get_running_loop()._sorvex_clients._clients
    entries = [make() for make in made]
    for entry in entries:
        kept[object()] = entry
    return [client for client, _closer in entries]


def run_keeping(server, *made, result=None, seen=None):
    """asyncio.run of a main that keeps the clients ``made`` makes (see ``keep``) and returns ``result``;
    returns (what asyncio.run returned, the loop, the clients). ``seen`` (a list) gets (the loop, the clients)
    even when asyncio.run raises."""
    seen = [] if seen is None else seen

    async def main():
        seen.append((asyncio.get_running_loop(), await keep(server, *made)))
        return result

    outcome = asyncio.run(main())
    return outcome, *seen[0]


def test_a_loop_closes_every_client_inside_itself_and_then_leaves_nothing_on_the_loop(server):
    made = [lambda: (AsyncClose(), None), lambda: (SyncClose(), None), lambda: (ContextExit(), None),
            lambda: (Closing(), Closing.mark), lambda: (Closing(), marked_later)]
    with loops_leave_nothing():
        _, loop, clients = run_keeping(server, *made)
    assert [client.closed_in for client in clients] == [[loop]] * len(made)
    assert loop.is_closed() and "_sorvex_clients" not in vars(loop) and "close" not in vars(loop)


# Collecting a loop nobody closed, asyncio 3.13's own finaliser fails to close it (its wake-up sockets went first).
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_a_loop_never_closed_goes_with_its_clients(server):
    loop = asyncio.new_event_loop()
    client = loop.run_until_complete(keep(server, lambda: (AsyncClose(), None)))[0]
    gone = weakref.ref(client), weakref.ref(loop)
    del client, loop
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ResourceWarning)  # asyncio's word for sockets of loops nobody closed
        gc.collect()
    assert [ref() for ref in gone] == [None, None]


def test_a_client_that_never_finishes_closing_is_cancelled_and_let_go(server, monkeypatch):
    """Closes still running at the deadline are cancelled, and given the turns of the loop to see that, inside
    it; one that ignores its cancellation does not keep asyncio.run from returning, and nothing is logged for
    it. The others still close."""
    monkeypatch.setattr(sorvex.infrastructure._LoopClients, "close_timeout", 0.2)
    made = [lambda: (Stuck(heeds=True), None), lambda: (Stuck(heeds=False), None), lambda: (AsyncClose(), None)]
    outcome = []
    with loops_leave_nothing():
        runner = threading.Thread(target=lambda: outcome.append(run_keeping(server, *made, result="done")),
                                  daemon=True)
        runner.start()
        runner.join(30)
        assert not runner.is_alive(), "asyncio.run waited for the stuck close"
    result, loop, clients = outcome[0]
    assert result == "done" and [client.closed_in for client in clients] == [[loop]] * 3


def test_a_close_cut_while_it_gathers_leaves_nothing_to_report(server, monkeypatch):
    """A close cut at the deadline while it waits in asyncio.gather (as redis.asyncio closes its connections)
    ends inside the loop: asyncio reports no gathered outcome as never retrieved."""
    monkeypatch.setattr(sorvex.infrastructure._LoopClients, "close_timeout", 0)

    class Gathering(Closing):
        async def aclose(self):
            await asyncio.gather(asyncio.sleep(3600), asyncio.sleep(3600), return_exceptions=True)

    with loops_leave_nothing():
        for _ in range(3):
            run_keeping(server, lambda: (Gathering(), None))


class Interrupt(BaseException):
    pass


def interrupts_at_once(client):
    raise Interrupt("at once")


async def interrupts_later(client):
    await asyncio.sleep(0)
    raise Interrupt("later")


@pytest.mark.parametrize("closer", [interrupts_at_once, interrupts_later], ids=lambda c: c.__name__)
def test_an_interrupt_while_closing_goes_on_once_every_close_has_run(server, closer):
    made = [lambda: (AsyncClose(), None), lambda: (Closing(), closer), lambda: (SyncClose(), None),
            lambda: (AsyncClose(), None)]
    seen = []
    with loops_leave_nothing(), pytest.raises(Interrupt):
        run_keeping(server, *made, seen=seen)
    loop, clients = seen[0]
    assert [client.closed_in for client in clients if type(client) is not Closing] == [[loop]] * 3
    assert loop.is_closed() and "_sorvex_clients" not in vars(loop)


def refuses_at_once(client):
    raise ConnectionResetError("gone at once")


async def refuses_later(client):
    await asyncio.sleep(0)
    raise ConnectionResetError("gone later")


def test_ordinary_close_failures_are_logged_at_debug_level_and_the_others_still_close(server, caplog):
    caplog.set_level(logging.DEBUG, logger="sorvex.infrastructure")
    made = [lambda: (Closing(), refuses_at_once), lambda: (AsyncClose(), None), lambda: (Closing(), refuses_later)]
    with loops_leave_nothing():
        result, loop, clients = run_keeping(server, *made, result="done")
    assert result == "done" and clients[1].closed_in == [loop]
    logged = sorted((r.levelno, r.getMessage()) for r in caplog.records if r.name == "sorvex.infrastructure")
    assert logged == [(logging.DEBUG, f"closing a client of an event loop failed: ConnectionResetError: {text}")
                      for text in ("gone at once", "gone later")]


@pytest.mark.parametrize("timeout", [None, "0.1", -1, float("nan"), float("inf"), 10**400])
def test_a_bad_close_timeout_never_breaks_a_loops_close(server, monkeypatch, timeout):
    """asyncio.run still returns main's result and the clients still close, within the default bound."""
    monkeypatch.setattr(sorvex.infrastructure._LoopClients, "close_timeout", timeout)
    with loops_leave_nothing():
        result, loop, clients = run_keeping(server, lambda: (AsyncClose(), None), result="done")
    assert result == "done" and clients[0].closed_in == [loop]


@pytest.mark.parametrize("also_after", [False, True], ids=["before", "before-and-after"])
def test_a_loop_close_installed_by_another_library_stays(server, also_after):
    """A `close` set on the loop before the holder came is put back when it leaves; one set after it (another
    library's wrapper, which calls the one it found) stays. The clients close either way."""
    loop = asyncio.new_event_loop()
    calls = []

    def before():
        calls.append("before")
        type(loop).close(loop)

    loop.close = expected = before
    client = loop.run_until_complete(keep(server, lambda: (AsyncClose(), None)))[0]
    if also_after:
        found = loop.close

        def after():
            calls.append("after")
            found()

        loop.close = expected = after
    with loops_leave_nothing():
        loop.run_until_complete(loop.shutdown_asyncgens())
        loop.close()
    assert calls == ["after", "before"][not also_after:] and client.closed_in == [loop] and loop.is_closed()
    assert vars(loop)["close"] is expected and "_sorvex_clients" not in vars(loop)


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
