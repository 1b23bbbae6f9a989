"""TavilyRetriever with the real tavily-python async client against the fake /search route, its client
manager and the environment-key rule."""

import asyncio
import uuid

import pytest

from fakes.server import Reply
from fakes.tavily import SEARCH, body, client_class, error_reply, install
from sorvex.domain.entities import MetadataFilter
from sorvex.domain.interfaces.retriever import BaseRetriever
from sorvex.shared.errors import RetrievalError
from sorvex.shared.result import Err, Ok

from ..contract_kit import check_credential_stays_private, loop_clients, route_vendor
from .contract import RetrieverContract

RESULTS = [{"url": "https://a", "content": "alpha", "score": 0.9, "title": "A"}]


@pytest.fixture
def module(fake_server, monkeypatch):
    import tavily

    import sorvex.infrastructure.retrievers.tavily_retriever as module

    monkeypatch.setattr(tavily, "AsyncTavilyClient", client_class(fake_server))
    monkeypatch.setattr(module._TavilyClientManager, "_clients", {})
    monkeypatch.delenv("TAVILY_API_KEY", raising=False)
    install(fake_server)
    return module


@pytest.fixture
def retriever(module, fake_server):
    install(fake_server, RESULTS)
    return route_vendor(fake_server, SEARCH, Reply(200, body([])), lambda: install(fake_server, RESULTS), error_reply,
                        cls=module.TavilyRetriever, make=lambda: module.TavilyRetriever(api_key="k"),
                        client="tavily", pip="tavily-python", options={"api_key": "k"},
                        raw_call=lambda: raw_search(fake_server))  # fmt: skip


def raw_search(server):
    """The search made through the client library alone (the class pointed at the fake server)."""
    return client_class(server)(api_key="k").search("alpha")


class TestContract(RetrieverContract):
    exported = False  # registered and loaded only by an explicit import


def requests(server):
    return [(r.json, r.headers.get("authorization")) for r in server.received("POST", SEARCH)]


def test_only_an_explicit_import_registers_tavily(run_python):
    out = run_python(
        """
        import sys
        import sorvex
        from sorvex.shared.registry import AdapterRegistry
        print("tavily" in AdapterRegistry.retriever().names(), "tavily" in sys.modules)
        import sorvex.infrastructure.retrievers.tavily_retriever as m
        print(AdapterRegistry.retriever()._factories["tavily"] is m.TavilyRetriever, "tavily" in sys.modules)
        """
    )
    assert out.splitlines() == ["False False", "True False"]


def test_install_message_without_the_client_library(run_python):
    out = run_python(
        """
        import sys
        sys.modules["tavily"] = None
        from sorvex.infrastructure.retrievers.tavily_retriever import TavilyRetriever, _TavilyClientManager
        for _ in range(2):
            try:
                TavilyRetriever(api_key="k")
            except ImportError as error:
                print(error, "|", type(error.__cause__).__name__, _TavilyClientManager._clients)
        """
    )
    line = "Install 'tavily-python' to use TavilyRetriever. | ModuleNotFoundError {}"
    assert out.splitlines() == [line, line]


@pytest.mark.asyncio
async def test_request_and_chunks(module, fake_server):
    results = [
        {"url": "https://a", "content": "alpha", "score": 0.9, "title": "A", "raw_content": None},
        {"url": "https://b", "content": "beta", "score": "0.5", "title": "B"},
        {"url": "https://a"},
    ]
    install(fake_server, results)
    domains = ["a", "b"]
    retriever = module.TavilyRetriever(api_key="tv-1", search_depth="advanced", include_domains=domains, extra=1)
    assert isinstance(retriever, BaseRetriever) and retriever._include_domains is domains
    result = await retriever.aretrieve("what is new", top_k=2, metadata_filter=MetadataFilter(must={"x": 1}))
    assert requests(fake_server)[0][1] == "Bearer tv-1"
    sent = requests(fake_server)[0][0]
    assert (sent["query"], sent["max_results"], sent["search_depth"], sent["include_domains"]) == (
        "what is new", 2, "advanced", ["a", "b"])
    assert set(sent) == {"query", "max_results", "search_depth", "include_domains"}  # no filter is sent
    chunks = result.value
    assert [(c.content, c.document_id, c.score, c.metadata) for c in chunks] == [
        ("alpha", "https://a", 0.9, {"title": "A", "url": "https://a", "source": "web"}),
        ("beta", "https://b", 0.5, {"title": "B", "url": "https://b", "source": "web"}),
        ("", "https://a", 0.0, {"title": "", "url": "https://a", "source": "web"}),
    ]  # all results, in the service's order, top_k not applied locally
    ids = [c.id for c in chunks]
    assert all(uuid.UUID(i).version == 4 for i in ids) and len(set(ids)) == 3
    again = await retriever.aretrieve("what is new")
    assert not set(ids) & {c.id for c in again.value}


@pytest.mark.asyncio
@pytest.mark.parametrize("answer", [body(None), body([])])
async def test_no_results_is_an_empty_ok(module, fake_server, answer):
    fake_server.script("POST", SEARCH, Reply(200, answer))
    assert await module.TavilyRetriever(api_key="k").aretrieve("q") == Ok([])


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "reply, message",
    [
        (Reply(200, body([{"url": "u", "score": "0.5"}, {"url": "v", "score": "high"}])),
         "Tavily search failed: could not convert string to float: 'high'"),
        (Reply(200, body(["not a map"])), "Tavily search failed: 'str' object has no attribute 'get'"),
        (error_reply("query is too long"), "Tavily search failed: query is too long"),
        (error_reply(""), "Tavily search failed: "),
    ],
)
async def test_failures_are_errs_without_partial_lists(module, fake_server, reply, message):
    fake_server.script("POST", SEARCH, reply)
    result = await module.TavilyRetriever(api_key="k").aretrieve("q")
    assert isinstance(result, Err) and type(result.error) is RetrievalError and str(result.error) == message


@pytest.mark.asyncio
async def test_one_client_per_resolved_key_sending_through_each_loops_pool(module, fake_server, monkeypatch):
    explicit = module.TavilyRetriever(api_key="k1")
    monkeypatch.setenv("TAVILY_API_KEY", "k1")
    from_env = module.TavilyRetriever()
    monkeypatch.delenv("TAVILY_API_KEY")
    keyless = module.TavilyRetriever(api_key="")
    other = module.TavilyRetriever(api_key="k2")
    manager = module._TavilyClientManager()
    assert manager is module._TavilyClientManager()
    assert sorted(manager._clients) == ["", "k1", "k2"]  # one client per key, built with the first retriever
    assert explicit._client is from_env._client is manager.get("k1") and other._client is manager.get("k2")
    assert loop_clients() == {}  # no connection pool before a search
    for retriever in (explicit, from_env, keyless, other):
        assert isinstance(await retriever.aretrieve("q"), Ok)
    assert [auth for _, auth in requests(fake_server)] == ["Bearer k1", "Bearer k1", None, "Bearer k2"]
    modes = [r.headers.get("x-tavily-access-mode") for r in fake_server.received("POST", SEARCH)]
    assert modes == [None, None, "keyless", None]  # marked as the library marks a keyless client of its own
    assert len(loop_clients()) == 1  # the keys' clients share this loop's one pool
    assert (keyless._search_depth, keyless._include_domains) == ("basic", None)

    # Another loop (here: asyncio.run on a thread) uses the same client through a pool of its own, closed by it.
    async def in_another_loop():
        assert isinstance(await explicit.aretrieve("q"), Ok)
        return list(loop_clients().values()), asyncio.get_running_loop()

    pools, other_loop = await asyncio.to_thread(asyncio.run, in_another_loop())
    assert len(pools) == 1 and pools[0] not in loop_clients().values()
    assert other_loop.is_closed() and not hasattr(other_loop, "_sorvex_clients")


def test_the_key_stays_out_of_repr_and_pickle(module):
    check_credential_stays_private(lambda key: module.TavilyRetriever(api_key=key))
