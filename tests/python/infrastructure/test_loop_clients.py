"""The adapter kit's clients per event loop, as applications meet them: a call per ``asyncio.run`` (sync web
views, task queues, scripts), threads with loops of their own that are never closed, a loop closed without
shutting it down."""

import asyncio
import gc
import logging
import threading
import warnings
import weakref

import pytest

import fakes.anthropic
import fakes.cohere
import fakes.openai
from sorvex.infrastructure.embedders import CohereEmbedder, OpenAIEmbedder
from sorvex.infrastructure.llm_providers import AnthropicProvider, OpenAIProvider
from sorvex.shared.result import Ok

from .contract_kit import loops_leave_nothing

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


def test_a_loop_closed_without_shutting_down_schedules_nothing_elsewhere(server, caplog):
    """A loop closed without loop.shutdown_asyncgens(): its client is let go when the next loop arrives (the
    closed loop itself still held), and nothing is sent to the loop that runs then or when the garbage is
    collected (which would log "Event loop is closed")."""
    made, call = openai_provider(server)
    loop = asyncio.new_event_loop()
    assert isinstance(loop.run_until_complete(call(made)), Ok)
    loop.close()
    (first_client,) = made._clients.values()  # a weak reference: the loop keeps the client

    async def next_loop():
        assert isinstance(await call(made), Ok)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ResourceWarning)  # asyncio's word for the closed loop's sockets
            gc.collect()
        await asyncio.sleep(0.05)  # anything scheduled on this loop would run and fail now

    with caplog.at_level(logging.ERROR, logger="asyncio"):
        asyncio.run(next_loop())
        assert first_client() is None and not loop.is_running()
        gone = weakref.ref(loop)
        del loop
        gc.collect()
    assert gone() is None
    assert [record.getMessage() for record in caplog.records if record.levelno >= logging.ERROR] == []
