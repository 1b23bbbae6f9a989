"""OllamaEmbedder with the real httpx client against the fake /api/embeddings route."""

import httpx
import pytest

from fakes.ollama import EMBEDDINGS, default_vector, install
from fakes.server import Reply
from sorvex.domain.interfaces.embedder import BaseEmbedder
from sorvex.infrastructure.embedders import OllamaEmbedder
from sorvex.shared.errors import EmbeddingError
from sorvex.shared.registry import AdapterRegistry
from sorvex.shared.result import Err, Ok

from ..contract_kit import route_vendor
from .contract import EmbedderContract


@pytest.fixture(autouse=True)
def server(fake_server):
    install(fake_server)
    install(fake_server, prefix="/ollama")
    return fake_server


@pytest.fixture
def embedder(server):
    # The HTTP client is loaded at each call, not at construction; the endpoint's failures carry no text of the
    # server's, so the service has no failure to arrange.
    return route_vendor(server, EMBEDDINGS, Reply(200, {"embedding": [0.0]}), lambda: install(server),
                        cls=OllamaEmbedder, make=lambda: OllamaEmbedder(base_url=server.url), client="httpx",
                        pip="httpx", client_loaded="call-raises",
                        raw_call=lambda: httpx.AsyncClient().post(server.url + EMBEDDINGS,
                                                                  json={"model": "m", "prompt": "q"}))  # fmt: skip


class TestContract(EmbedderContract):
    pass


def bodies(server, path=EMBEDDINGS):
    return [r.json for r in server.received("POST", path)]


def test_defaults_and_trailing_slashes():
    made = AdapterRegistry.embedder().create("ollama", model="", api_key="sk-ignored")
    assert isinstance(made, OllamaEmbedder) and isinstance(made, BaseEmbedder)
    assert (made._model, made._base_url) == ("nomic-embed-text", "http://localhost:11434")
    assert OllamaEmbedder("m", "http://h:1/x///")._base_url == "http://h:1/x"
    assert OllamaEmbedder(base_url="")._base_url == ""

    class House(OllamaEmbedder):
        DEFAULT_MODEL = "house"

    assert House()._model == "house"


@pytest.mark.asyncio
@pytest.mark.parametrize("suffix, path", [("", EMBEDDINGS), ("//", EMBEDDINGS), ("/ollama/", "/ollama" + EMBEDDINGS)])
async def test_requests_one_per_text_in_order(server, suffix, path):
    embedder = OllamaEmbedder("mxbai", server.url + suffix)
    texts = ["one", "two words", ""]
    assert await embedder.embed_documents(texts) == Ok([default_vector(t) for t in texts])
    assert bodies(server, path) == [{"model": "mxbai", "prompt": t} for t in texts]
    assert [list(r.json) for r in server.received("POST", path)] == [["model", "prompt"]] * 3


@pytest.mark.asyncio
async def test_query_sends_one_request_and_returns_the_vector(server):
    assert await OllamaEmbedder(base_url=server.url).embed_query("q w") == Ok(default_vector("q w"))
    assert bodies(server) == [{"model": "nomic-embed-text", "prompt": "q w"}]


@pytest.mark.asyncio
async def test_empty_list_sends_nothing(server):
    assert await OllamaEmbedder(base_url=server.url).embed_documents([]) == Ok([])
    assert bodies(server) == []


@pytest.mark.asyncio
async def test_stops_at_the_first_failure(server):
    server.script("POST", EMBEDDINGS, Reply(200, {"embedding": [1.0]}), Reply(404, {"error": "model not found"}))
    embedder = OllamaEmbedder(base_url=server.url)
    result = await embedder.embed_documents(["a", "b", "c"])
    assert isinstance(result, Err) and type(result.error) is EmbeddingError
    assert str(result.error).startswith("Client error '404 Not Found' for url '" + server.url + EMBEDDINGS + "'")
    assert [b["prompt"] for b in bodies(server)] == ["a", "b"]


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "reply, message",
    [
        (Reply(200, {"vector": [1.0]}), "'embedding'"),
        (Reply(200, body=b"not json"), "Expecting value: line 1 column 1 (char 0)"),
    ],
)
async def test_bad_replies_are_errs(server, reply, message):
    server.script("POST", EMBEDDINGS, reply)
    embedder = OllamaEmbedder(base_url=server.url)
    failure = await embedder.embed_query("q")
    assert isinstance(failure, Err) and str(failure.error) == message


@pytest.mark.asyncio
async def test_vectors_are_taken_as_they_come(server):
    server.script("POST", EMBEDDINGS, Reply(200, {"embedding": []}), Reply(200, {"embedding": [1, 2.5, 3]}))
    assert await OllamaEmbedder(base_url=server.url).embed_documents(["a", "b"]) == Ok([[], [1, 2.5, 3]])


@pytest.mark.asyncio
async def test_unreachable_server_is_an_err():
    result = await OllamaEmbedder(base_url="http://127.0.0.1:9").embed_query("q")
    assert isinstance(result, Err) and type(result.error) is EmbeddingError


@pytest.mark.asyncio
async def test_the_client_is_closed_on_success_and_failure(server, monkeypatch):
    events = []

    class Recording(httpx.AsyncClient):
        async def __aenter__(self):
            events.append("open")
            return await super().__aenter__()

        async def __aexit__(self, *exc):
            events.append(("close", exc[0].__name__ if exc[0] else None))
            return await super().__aexit__(*exc)

    monkeypatch.setattr(httpx, "AsyncClient", Recording)
    embedder = OllamaEmbedder(base_url=server.url)
    await embedder.embed_documents(["a"])
    server.script("POST", EMBEDDINGS, Reply(400, {}))
    await embedder.embed_documents(["a"])
    await embedder.embed_documents([])
    assert events == ["open", ("close", None), "open", ("close", "HTTPStatusError"), "open", ("close", None)]


@pytest.mark.asyncio
async def test_query_returns_the_very_err_and_an_empty_ok_becomes_an_err(server):
    failure = Err(EmbeddingError("x"))

    class Failing(OllamaEmbedder):
        async def embed_documents(self, texts):
            return failure

    class Empty(OllamaEmbedder):
        async def embed_documents(self, texts):
            return Ok([])

    assert await Failing().embed_query("q") is failure
    result = await Empty().embed_query("q")
    assert isinstance(result, Err) and type(result.error) is EmbeddingError
