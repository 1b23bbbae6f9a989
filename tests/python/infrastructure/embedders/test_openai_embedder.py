"""OpenAIEmbedder with the real openai client against the local fake embeddings server."""

import openai
import pytest

from fakes.openai import EMBEDDINGS, default_vector, embeddings_body, error_reply, install
from fakes.server import Reply
from sorvex.domain.interfaces.embedder import BaseEmbedder
from sorvex.infrastructure.embedders.openai_embedder import OpenAIEmbedder
from sorvex.shared.errors import EmbeddingError
from sorvex.shared.result import Err, Ok

from ..contract_kit import check_credential_stays_private, route_vendor
from .contract import EmbedderContract


@pytest.fixture(autouse=True)
def server(fake_server, monkeypatch):
    for name in ("OPENAI_ORG_ID", "OPENAI_PROJECT_ID"):
        monkeypatch.delenv(name, raising=False)
    # The embedder hands the client no endpoint; the client takes it from its environment.
    monkeypatch.setenv("OPENAI_BASE_URL", fake_server.url + "/v1")
    monkeypatch.setenv("OPENAI_API_KEY", "sk-from-env")
    return install(fake_server)


@pytest.fixture
def embedder(server):
    return route_vendor(server, EMBEDDINGS, Reply(200, embeddings_body([[0.0]])), lambda: install(server), error_reply,
                        cls=OpenAIEmbedder, make=OpenAIEmbedder, client="openai", pip="openai",
                        raw_call=lambda: openai.AsyncOpenAI().embeddings.create(model="m", input=["q"]))  # fmt: skip


class TestContract(EmbedderContract):
    pass


def requests(server):
    return server.received("POST", EMBEDDINGS)


def model_and_input(request):
    return request.json["model"], request.json["input"]


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "args, kwargs", [((), {}), (("", ""), {}), ((), {"model": "", "api_key": ""}), ((), {"dimensions": 8, "base_url": "x"})]
)
async def test_defaults_and_ignored_keywords(server, args, kwargs):
    embedder = OpenAIEmbedder(*args, **kwargs)
    assert isinstance(embedder, BaseEmbedder)
    assert await embedder.embed_query("hello") == Ok(default_vector("hello"))
    (request,) = requests(server)
    assert model_and_input(request) == ("text-embedding-3-small", ["hello"])
    assert request.headers["authorization"] == "Bearer sk-from-env"
    assert "dimensions" not in request.json  # further keywords are neither stored nor sent


@pytest.mark.asyncio
async def test_positional_model_and_key(server):
    await OpenAIEmbedder("embed-large", "sk-pos").embed_query("q")
    (request,) = requests(server)
    assert model_and_input(request) == ("embed-large", ["q"])
    assert request.headers["authorization"] == "Bearer sk-pos"


@pytest.mark.asyncio
async def test_subclass_default_model(server):
    class House(OpenAIEmbedder):
        DEFAULT_MODEL = "house-embed"

    await House().embed_documents(["a"])
    assert model_and_input(requests(server)[0]) == ("house-embed", ["a"])


@pytest.mark.asyncio
async def test_query_is_always_sent_as_a_one_text_list(server):
    embedder = OpenAIEmbedder()
    assert await embedder.embed_query("") == Ok(default_vector(""))
    assert await embedder.embed_query("two words") == Ok(default_vector("two words"))
    assert [r.json["input"] for r in requests(server)] == [[""], ["two words"]]


@pytest.mark.asyncio
async def test_documents_one_request_vectors_in_order(server):
    texts = ["alpha", "be", "gamma delta"]
    assert await OpenAIEmbedder().embed_documents(texts) == Ok([default_vector(t) for t in texts])
    assert [r.json["input"] for r in requests(server)] == [texts]


@pytest.mark.asyncio
async def test_documents_follow_the_order_of_the_answer(server):
    body = embeddings_body([[1.0], [2.0], [3.0]])
    body["data"].reverse()  # indexes 2, 1, 0: handed on as answered, not re-sorted
    server.script("POST", EMBEDDINGS, Reply(200, body))
    assert await OpenAIEmbedder().embed_documents(["a", "b", "c"]) == Ok([[3.0], [2.0], [1.0]])


@pytest.mark.asyncio
@pytest.mark.parametrize("operation, arg", [("embed_query", "q"), ("embed_documents", []), ("embed_documents", ["a"])])
async def test_answer_without_data_is_err(server, operation, arg):
    # The client library itself refuses an answer without data; its text becomes the error.
    server.script("POST", EMBEDDINGS, Reply(200, embeddings_body([])))
    result = await getattr(OpenAIEmbedder(), operation)(arg)
    assert isinstance(result, Err) and type(result.error) is EmbeddingError
    assert str(result.error) == "No embedding data received"
    assert [r.json["input"] for r in requests(server)] == [arg if isinstance(arg, list) else [arg]]


@pytest.mark.asyncio
@pytest.mark.parametrize("operation, arg", [("embed_query", "q"), ("embed_documents", ["a", "b"])])
async def test_service_error_is_err_with_the_clients_text(server, operation, arg):
    embedder = OpenAIEmbedder()
    server.script("POST", EMBEDDINGS, error_reply("bad input"), error_reply("bad input"))
    with pytest.raises(openai.BadRequestError) as direct:
        await openai.AsyncOpenAI().embeddings.create(model="m", input=["q"])
    result = await getattr(embedder, operation)(arg)
    assert isinstance(result, Err) and type(result.error) is EmbeddingError
    assert str(result.error) == str(direct.value)
    assert isinstance(await embedder.embed_query("again"), Ok)  # still usable


def test_the_key_stays_out_of_repr_and_pickle():
    check_credential_stays_private(lambda key: OpenAIEmbedder(api_key=key))
