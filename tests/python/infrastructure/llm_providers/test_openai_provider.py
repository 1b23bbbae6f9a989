"""OpenAIProvider with the real openai client against the local fake chat-completions server."""

import asyncio

import openai
import pytest

from fakes.openai import CHAT, NO_CHOICES, completion, error_reply, install, stream_pieces
from fakes.server import Reply, Stream
from sorvex.domain.interfaces.llm import BaseLLMProvider
from sorvex.infrastructure.llm_providers.openai_provider import OpenAIProvider
from sorvex.shared.errors import GenerationError
from sorvex.shared.result import Err, Ok

from ..contract_kit import route_vendor
from .contract import ProviderContract

MESSAGES = [{"role": "system", "content": "Be brief."}, {"role": "user", "content": "Hi?"}]


@pytest.fixture(autouse=True)
def _no_ambient_openai_settings(monkeypatch):
    for name in ("OPENAI_API_KEY", "OPENAI_BASE_URL", "OPENAI_ORG_ID", "OPENAI_PROJECT_ID"):
        monkeypatch.delenv(name, raising=False)


@pytest.fixture
def server(fake_server):
    return install(fake_server, answer="Hello.", pieces=["Hel", "lo."])


@pytest.fixture
def make(server):
    def make(*args, **kwargs):
        kwargs.setdefault("api_key", "sk-test")
        kwargs.setdefault("base_url", server.url + "/v1")
        return OpenAIProvider(*args, **kwargs)

    return make


@pytest.fixture
def provider(server, make):
    return route_vendor(server, CHAT, Reply(200, completion("late")), lambda: install(server), error_reply,
                        cls=OpenAIProvider, make=make, client="openai", pip="openai",
                        raw_call=lambda: openai.AsyncOpenAI(api_key="sk-test", base_url=server.url + "/v1")
                        .chat.completions.create(model="gpt-4o", messages=MESSAGES))  # fmt: skip


class TestContract(ProviderContract):
    pass


def bodies(server):
    return [r.json for r in server.received("POST", CHAT)]


async def pieces_of(stream):
    return [piece async for piece in stream]


def duplicate_text(key):
    """What the interpreter says for create(model=..., messages=..., stream=True, **{key: ...}) in Python."""
    create = openai.AsyncOpenAI(api_key="k", base_url="http://127.0.0.1:9/v1").chat.completions.create
    with pytest.raises(TypeError) as caught:
        create(model="m", messages=[], stream=True, **{key: 1})
    return str(caught.value)


# ---- construction --------------------------------------------------------------------------------------------


@pytest.mark.asyncio
@pytest.mark.parametrize("args, kwargs", [((), {}), (("", ""), {}), ((), {"model": "", "api_key": ""})])
async def test_defaults_leave_key_and_endpoint_to_the_client(server, monkeypatch, args, kwargs):
    # No key and no base address given: the client reads its environment variables.
    monkeypatch.setenv("OPENAI_API_KEY", "sk-from-env")
    monkeypatch.setenv("OPENAI_BASE_URL", server.url + "/v1")
    provider = OpenAIProvider(*args, **kwargs)
    assert isinstance(provider, BaseLLMProvider)
    assert provider._model == "gpt-4o" and provider._kwargs == {}
    assert await provider.ainvoke(MESSAGES) == Ok("Hello.")
    (request,) = server.received("POST", CHAT)
    assert request.headers["authorization"] == "Bearer sk-from-env"
    assert "openai-organization" not in request.headers
    assert request.json == {"model": "gpt-4o", "messages": MESSAGES}


@pytest.mark.asyncio
async def test_positional_arguments_reach_the_client(server):
    provider = OpenAIProvider("model-x", "sk-pos", server.url + "/v1", "org-7")
    await provider.ainvoke(MESSAGES)
    (request,) = server.received("POST", CHAT)
    assert request.headers["authorization"] == "Bearer sk-pos"
    assert request.headers["openai-organization"] == "org-7"
    assert request.json == {"model": "model-x", "messages": MESSAGES}  # organization is not a request option


def test_empty_base_url_stays_empty(server, monkeypatch):
    # An empty text is handed over as given, so the client does not fall back to its environment.
    monkeypatch.setenv("OPENAI_BASE_URL", server.url + "/v1")
    assert str(OpenAIProvider(api_key="k", base_url="")._client.base_url) == ""
    assert str(OpenAIProvider(api_key="k")._client.base_url) == server.url + "/v1/"


@pytest.mark.asyncio
async def test_subclass_default_model(make, server):
    class House(OpenAIProvider):
        DEFAULT_MODEL = "house-model"

    await House(api_key="k", base_url=server.url + "/v1").ainvoke(MESSAGES)
    await House("given", "k", server.url + "/v1").ainvoke(MESSAGES)
    assert [b["model"] for b in bodies(server)] == ["house-model", "given"]


# ---- request options -----------------------------------------------------------------------------------------


@pytest.mark.asyncio
async def test_call_options_overlay_constructor_options_for_that_call_only(make, server):
    provider = make(temperature=0.2, max_tokens=5)
    await provider.ainvoke(MESSAGES)
    await provider.ainvoke(MESSAGES, temperature=0.9, top_p=0.5)
    await provider.ainvoke(MESSAGES)
    assert await pieces_of(provider.astream(MESSAGES, temperature=0.9)) == ["Hel", "lo."]
    await pieces_of(provider.astream(MESSAGES))
    sent = bodies(server)
    assert [b["temperature"] for b in sent] == [0.2, 0.9, 0.2, 0.9, 0.2]
    assert [b.get("top_p") for b in sent] == [None, 0.5, None, None, None]
    assert all(b["max_tokens"] == 5 and b["messages"] == MESSAGES for b in sent)
    assert [b.get("stream") for b in sent] == [None, None, None, True, True]
    assert provider._kwargs == {"temperature": 0.2, "max_tokens": 5}


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "ctor, call, key",
    [
        ({}, {"model": "other"}, "model"),
        ({"messages": []}, {}, "messages"),
        ({"temperature": 0.1, "messages": []}, {"top_p": 1}, "messages"),
    ],
)
async def test_doubled_fixed_keyword_is_refused_before_sending(make, server, ctor, call, key):
    result = await make(**ctor).ainvoke(MESSAGES, **call)
    assert isinstance(result, Err) and type(result.error) is GenerationError
    assert str(result.error) == duplicate_text(key)
    assert server.received() == []


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "ctor, call, key",
    [({}, {"stream": False}, "stream"), ({"stream": True}, {}, "stream"), ({"messages": []}, {}, "messages"),
     ({}, {"model": "x"}, "model")],
)
async def test_stream_refuses_doubled_keyword_at_first_pull(make, server, ctor, call, key):
    stream = make(**ctor).astream(MESSAGES, **call)
    with pytest.raises(GenerationError) as caught:
        await stream.__anext__()
    assert str(caught.value) == duplicate_text(key)
    assert type(caught.value.__cause__) is TypeError and str(caught.value.__cause__) == str(caught.value)
    assert server.received() == []


def test_stream_keyword_is_an_ordinary_option_for_ainvoke(make, server):
    # Not a fixed keyword of ainvoke: sent as given (and the client then asks for a plain answer).
    assert asyncio.run(make().ainvoke(MESSAGES, stream=False)) == Ok("Hello.")
    assert bodies(server)[0]["stream"] is False


# ---- ainvoke -------------------------------------------------------------------------------------------------


@pytest.mark.asyncio
@pytest.mark.parametrize("content, expected", [("Answer.", "Answer."), (None, ""), ("", "")])
async def test_ainvoke_answer_text(make, server, content, expected):
    server.script("POST", CHAT, Reply(200, completion(content)))
    assert await make().ainvoke(MESSAGES) == Ok(expected)


@pytest.mark.asyncio
async def test_ainvoke_empty_choices_is_an_index_error(make, server):
    body = completion("x")
    body["choices"] = []
    server.script("POST", CHAT, Reply(200, body))
    result = await make().ainvoke(MESSAGES)
    assert isinstance(result, Err) and type(result.error) is GenerationError
    assert str(result.error) == "list index out of range"


@pytest.mark.asyncio
async def test_ainvoke_service_error_becomes_err_with_the_clients_text(make, server):
    provider = make()
    server.script("POST", CHAT, error_reply("model not found"), error_reply("model not found"))
    with pytest.raises(openai.BadRequestError) as direct:
        await provider._client.chat.completions.create(model="gpt-4o", messages=MESSAGES)
    result = await provider.ainvoke(MESSAGES)
    assert isinstance(result, Err) and type(result.error) is GenerationError
    assert str(result.error) == str(direct.value)
    assert await provider.ainvoke(MESSAGES) == Ok("Hello.")  # still usable


# ---- astream -------------------------------------------------------------------------------------------------


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "pieces, expected",
    [
        ([None, "first", "second", ""], ["first", "second"]),
        ([NO_CHOICES, "a", None, "b"], ["a", "b"]),  # a chunk without choices first (Azure)
        (["a", "b", NO_CHOICES], ["a", "b"]),  # and last (usage chunk)
        ([NO_CHOICES, NO_CHOICES], []),
        ([], []),
    ],
)
async def test_stream_yields_only_non_empty_pieces(make, server, pieces, expected):
    server.script("POST", CHAT, Stream(stream_pieces(pieces)))
    assert await pieces_of(make().astream(MESSAGES)) == expected
    assert bodies(server) == [{"model": "gpt-4o", "messages": MESSAGES, "stream": True}]


@pytest.mark.asyncio
async def test_stream_sends_nothing_until_the_first_pull(make, server):
    stream = make().astream(MESSAGES)
    assert not asyncio.iscoroutine(stream) and hasattr(stream, "__anext__")
    await asyncio.sleep(0.01)
    assert server.received() == []
    assert await stream.__anext__() == "Hel"
    await stream.aclose()
    assert len(server.received()) == 1
    unstarted = make().astream(MESSAGES)
    del unstarted
    assert len(server.received()) == 1


@pytest.mark.asyncio
async def test_stream_failure_before_the_first_piece(make, server):
    server.script("POST", CHAT, error_reply("quota"))
    with pytest.raises(GenerationError) as caught:
        await pieces_of(make().astream(MESSAGES))
    cause = caught.value.__cause__
    assert isinstance(cause, openai.BadRequestError) and str(caught.value) == str(cause)
    assert caught.value.__suppress_context__


@pytest.mark.asyncio
async def test_stream_failure_after_two_pieces_keeps_them(make, server):
    server.script("POST", CHAT, Stream(stream_pieces(["one", "two", "three", "four"]), cut_after=2))
    got = []
    with pytest.raises(GenerationError) as caught:
        async for piece in make().astream(MESSAGES):
            got.append(piece)
    assert got == ["one", "two"]
    cause = caught.value.__cause__
    assert isinstance(cause, Exception) and not isinstance(cause, GenerationError)
    assert str(caught.value) == str(cause)


@pytest.mark.asyncio
async def test_closing_a_stream_early_passes_through(make, server):
    stream = make().astream(MESSAGES)
    assert await stream.__anext__() == "Hel"
    await stream.aclose()  # no GenerationError
    with pytest.raises(StopAsyncIteration):
        await stream.__anext__()


@pytest.mark.asyncio
@pytest.mark.parametrize("stop", ["aclose", "athrow"])
async def test_stopping_a_stream_early_closes_the_clients_response_at_once(make, server, monkeypatch, stop):
    opened = []  # the client's own stream objects, as the client makes them
    init = openai.AsyncStream.__init__

    def recording(self, *args, **kwargs):
        init(self, *args, **kwargs)
        opened.append(self)

    monkeypatch.setattr(openai.AsyncStream, "__init__", recording)
    stream = make().astream(MESSAGES)
    assert await stream.__anext__() == "Hel"
    [vendor] = opened
    assert not vendor.response.is_closed
    if stop == "aclose":
        await stream.aclose()
    else:
        with pytest.raises(GenerationError, match="^stop here$"):
            await stream.athrow(ValueError("stop here"))
    # Closed before the call returned, not whenever the event loop gets to finalise what was dropped.
    assert vendor.response.is_closed


@pytest.mark.asyncio
async def test_concurrent_calls_share_one_provider(make, server):
    provider = make(temperature=0.2)
    results = await asyncio.gather(*(provider.ainvoke(MESSAGES, seed=i) for i in range(8)))
    assert results == [Ok("Hello.")] * 8
    assert sorted(b["seed"] for b in bodies(server)) == list(range(8))
    assert provider._kwargs == {"temperature": 0.2}
