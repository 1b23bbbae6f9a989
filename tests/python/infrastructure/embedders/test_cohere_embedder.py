"""CohereEmbedder with the real cohere client (async v2) against the fake /v2/embed route."""

import asyncio
import copy

import cohere
import pytest

from fakes.cohere import EMBED, default_vector, embed_body, error_reply, install
from fakes.server import Reply
from sorvex.domain.interfaces.embedder import BaseEmbedder
from sorvex.infrastructure.embedders import CohereEmbedder
from sorvex.shared.errors import EmbeddingError
from sorvex.shared.result import Err, Ok

from ..contract_kit import check_credential_stays_private, route_vendor
from .contract import EmbedderContract


@pytest.fixture(autouse=True)
def server(fake_server):
    return install(fake_server)


@pytest.fixture
def embedder(server):
    return route_vendor(server, EMBED, Reply(200, embed_body([[0.0]])), lambda: install(server), error_reply,
                        cls=CohereEmbedder, make=CohereEmbedder, client="cohere", pip="cohere",
                        raw_call=lambda: cohere.AsyncClientV2().embed(texts=["q"], model="m", input_type="search_query",
                                                                      embedding_types=["float"]))  # fmt: skip


class TestContract(EmbedderContract):
    pass


def sent(server):
    return [(r.json, r.headers["authorization"]) for r in server.received("POST", EMBED)]


@pytest.mark.asyncio
@pytest.mark.parametrize("args, kwargs", [((), {}), (("", ""), {}), ((), {"model": "", "api_key": ""}), ((), {"dimensions": 3})])
async def test_defaults_key_from_the_environment_and_ignored_keywords(server, args, kwargs):
    embedder = CohereEmbedder(*args, **kwargs)
    assert isinstance(embedder, BaseEmbedder)
    assert await embedder.embed_query("hello") == Ok(default_vector("hello"))
    # No key given: the client is built with none and takes CO_API_KEY (set by the test run).
    assert sent(server) == [
        ({"texts": ["hello"], "model": "embed-english-v3.0", "input_type": "search_document"}, "Bearer co-from-env")
    ]


@pytest.mark.asyncio
async def test_positional_model_and_key_and_subclass_default(server):
    await CohereEmbedder("embed-multilingual-v3.0", "co-pos").embed_documents(["a", "b"])

    class House(CohereEmbedder):
        DEFAULT_MODEL = "house-embed"

    await House().embed_documents([])
    assert sent(server) == [
        ({"texts": ["a", "b"], "model": "embed-multilingual-v3.0", "input_type": "search_document"}, "Bearer co-pos"),
        ({"texts": [], "model": "house-embed", "input_type": "search_document"}, "Bearer co-from-env"),
    ]


@pytest.mark.asyncio
async def test_documents_in_order_as_the_client_holds_them(server):
    texts = ["alpha", "be", "gamma delta"]
    result = await CohereEmbedder().embed_documents(texts)
    assert result == Ok([default_vector(t) for t in texts])


@pytest.mark.asyncio
@pytest.mark.parametrize("operation, arg", [("embed_query", "q"), ("embed_documents", ["a"])])
async def test_service_error_is_err_with_the_clients_text(server, operation, arg):
    import cohere

    embedder = CohereEmbedder()
    server.script("POST", EMBED, error_reply("invalid request: bad"), error_reply("invalid request: bad"))
    with pytest.raises(cohere.core.api_error.ApiError) as direct:
        await cohere.AsyncClientV2().embed(texts=["q"], model="m", input_type="search_document")
    result = await getattr(embedder, operation)(arg)
    assert isinstance(result, Err) and type(result.error) is EmbeddingError
    assert str(result.error) == str(direct.value)
    assert isinstance(await embedder.embed_query("again"), Ok)


@pytest.mark.asyncio
async def test_query_returns_the_very_err_of_the_document_path(server):
    failure = Err(EmbeddingError("from documents"))

    class Failing(CohereEmbedder):
        async def embed_documents(self, texts):
            self.seen = texts
            return failure

    embedder = Failing()
    assert await embedder.embed_query("q") is failure
    assert embedder.seen == ["q"] and sent(server) == []


@pytest.mark.asyncio
@pytest.mark.parametrize("vectors", [[], None])
async def test_query_without_a_vector_is_an_err_not_an_exception(server, vectors):
    server.script("POST", EMBED, Reply(200, embed_body(vectors)))
    result = await CohereEmbedder().embed_query("q")
    assert isinstance(result, Err) and type(result.error) is EmbeddingError


def test_the_key_stays_out_of_repr_and_pickle():
    check_credential_stays_private(lambda key: CohereEmbedder(api_key=key))


def test_a_missing_key_fails_at_construction_and_a_given_one_reaches_every_loop(server, monkeypatch):
    from cohere.core.api_error import ApiError

    for name in ("CO_API_KEY", "COHERE_API_KEY"):
        monkeypatch.delenv(name, raising=False)
    with pytest.raises(ApiError, match="CO_API_KEY"):
        CohereEmbedder()
    embedder = CohereEmbedder(api_key="co-pos")
    twin = copy.copy(embedder)  # shares the key, not the constructor's client
    # The constructor's client serves the first loop, a new one with the same key each further loop.
    for made in (embedder, twin, embedder):
        assert asyncio.run(made.embed_query("q")) == Ok(default_vector("q"))
    assert [auth for _, auth in sent(server)] == ["Bearer co-pos"] * 3
