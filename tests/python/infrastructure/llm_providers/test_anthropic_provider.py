"""AnthropicProvider with the real `anthropic` client against the local fake Messages API."""

import asyncio

import anthropic
import pytest

from fakes.anthropic import EVENTS_BEFORE_TEXT, MESSAGES, error_reply, install, message, stream_events
from fakes.server import Reply, Stream
from sorvex.domain.interfaces.llm import BaseLLMProvider
from sorvex.infrastructure.llm_providers.anthropic_provider import AnthropicProvider
from sorvex.shared.errors import GenerationError
from sorvex.shared.registry import AdapterRegistry
from sorvex.shared.result import Err, Ok

from ..contract_kit import route_vendor
from .contract import ProviderContract

USER = {"role": "user", "content": "Hi?"}


@pytest.fixture
def server(fake_server, monkeypatch):
    """The fake server with the Anthropic routes; the client finds it through ANTHROPIC_BASE_URL (the provider
    passes only the key), and no key comes from the environment."""
    install(fake_server)
    monkeypatch.setenv("ANTHROPIC_BASE_URL", fake_server.url)
    for name in ("ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN"):
        monkeypatch.delenv(name, raising=False)
    return fake_server


@pytest.fixture
def provider(server):
    return route_vendor(server, MESSAGES, Reply(200, message("late")), lambda: install(server), error_reply,
                        cls=AnthropicProvider, make=lambda: AnthropicProvider(api_key="k"), client="anthropic",
                        pip="anthropic", options={"api_key": "k"},
                        raw_call=lambda: anthropic.AsyncAnthropic(api_key="k")
                        .messages.create(model="claude-x", max_tokens=8, messages=[USER]))  # fmt: skip


class TestContract(ProviderContract):
    pass


def key_of(request):
    """The API key a request carried (this client version sends it as a bearer token)."""
    return request.headers.get("x-api-key") or request.headers.get("authorization", "").removeprefix("Bearer ")


def assert_err(result, text):
    assert type(result) is Err and type(result.error) is GenerationError
    assert str(result.error) == text


def sent(server):
    """The JSON bodies of the requests the fake Messages API received."""
    return [r.json for r in server.received("POST", MESSAGES)]


def test_class_shape_and_registration():
    assert issubclass(AnthropicProvider, BaseLLMProvider)
    assert AnthropicProvider.__module__ == "sorvex.infrastructure.llm_providers.anthropic_provider"
    assert AnthropicProvider.__doc__.startswith("LLM adapter for Anthropic's Messages API (Claude models).")
    assert "wraps anthropic.AsyncAnthropic into BaseLLMProvider" in AnthropicProvider.__doc__
    assert AdapterRegistry.llm()._factories["anthropic"] is AnthropicProvider
    import sorvex.infrastructure.llm_providers as package

    assert package.AnthropicProvider is AnthropicProvider
    assert package.__all__.index("AnthropicProvider") == package.__all__.index("OpenAICompatibleProvider") + 1


@pytest.mark.asyncio
async def test_defaults_with_a_null_key(server):
    provider = AnthropicProvider()
    assert (provider._model, provider._max_tokens, provider._kwargs) == ("claude-sonnet-4-6", 4096, {})
    assert provider._client.api_key is None
    assert await AnthropicProvider(api_key="sk-test").ainvoke([USER]) == Ok("Hello from the fake.")
    (body,) = sent(server)
    assert (body["model"], body["max_tokens"], body["system"], body["messages"]) == ("claude-sonnet-4-6", 4096, "", [USER])
    assert key_of(server.received()[0]) == "sk-test"


@pytest.mark.asyncio
async def test_positional_arguments_and_the_registry_key(server):
    provider = AnthropicProvider("claude-own", "sk-pos", 77)
    assert await provider.ainvoke([USER]) == Ok("Hello from the fake.")
    by_key = AdapterRegistry.llm().create("anthropic", model="claude-key", api_key="sk-key", stop_sequences=["Z"])
    assert type(by_key) is AnthropicProvider
    assert by_key._kwargs == {"stop_sequences": ["Z"]}
    assert await by_key.ainvoke([USER]) == Ok("Hello from the fake.")
    first, second = server.received()
    assert (first.json["model"], first.json["max_tokens"], key_of(first)) == ("claude-own", 77, "sk-pos")
    assert (second.json["model"], second.json["stop_sequences"], key_of(second)) == ("claude-key", ["Z"], "sk-key")


@pytest.mark.asyncio
async def test_subclass_default_model(server):
    class Haiku(AnthropicProvider):
        DEFAULT_MODEL = "claude-haiku-fake"

    assert Haiku(api_key="k")._model == "claude-haiku-fake"
    assert Haiku(model="claude-given", api_key="k")._model == "claude-given"
    chunks = [piece async for piece in Haiku(api_key="k").astream([USER])]
    assert chunks == ["Hello", " from", " the fake."]
    assert sent(server)[0]["model"] == "claude-haiku-fake"


SPLITS = {
    "last system wins": (
        [{"role": "system", "content": "first"}, USER, {"role": "system", "content": "second"}],
        "second",
        [USER],
    ),
    "single user": ([USER], "", [USER]),
    "system without content": ([{"role": "system", "content": "first"}, {"role": "system"}, USER], "", [USER]),
    "no role and assistant kept whole": (
        [{"content": "no role", "extra": 1}, {"role": "assistant", "content": "A", "name": "bot"}, USER],
        "",
        [{"content": "no role", "extra": 1}, {"role": "assistant", "content": "A", "name": "bot"}, USER],
    ),
    "empty list": ([], "", []),
}


@pytest.mark.asyncio
@pytest.mark.parametrize(("messages", "system", "others"), SPLITS.values(), ids=SPLITS)
async def test_split_messages(server, messages, system, others):
    provider = AnthropicProvider(api_key="k")
    snapshot = [dict(m) for m in messages]
    assert provider._split_messages(messages) == (system, others)
    kept = provider._split_messages(messages)[1]
    assert all(a is b for a, b in zip(kept, [m for m in messages if m.get("role") != "system"]))
    await provider.ainvoke(messages)
    [piece async for piece in provider.astream(messages)]
    assert messages == snapshot  # the caller's list and maps are untouched
    for body in sent(server):  # the system text is always sent, also when empty
        assert (body["system"], body["messages"]) == (system, others)


@pytest.mark.asyncio
async def test_options_overlay_per_call(server):
    provider = AnthropicProvider(api_key="k", stop_sequences=["CTOR"], metadata={"user_id": "u1"})
    await provider.ainvoke([USER], stop_sequences=["CALL"])
    await provider.ainvoke([USER])
    [piece async for piece in provider.astream([USER], metadata={"user_id": "u2"})]
    bodies = sent(server)
    assert [b["stop_sequences"] for b in bodies] == [["CALL"], ["CTOR"], ["CTOR"]]
    assert [b["metadata"] for b in bodies] == [{"user_id": "u1"}] * 2 + [{"user_id": "u2"}]
    assert provider._kwargs == {"stop_sequences": ["CTOR"], "metadata": {"user_id": "u1"}}


def interpreter_text(provider, operation, keyword):
    """What the interpreter says when `keyword` reaches the client's operation twice."""
    with pytest.raises(TypeError) as info:
        getattr(provider._client.messages, operation)(**{"model": "m", "max_tokens": 1, "system": "", "messages": []},
                                                      **{keyword: "again"})
    return str(info.value)


@pytest.mark.asyncio
@pytest.mark.parametrize(
    ("keyword", "given_to"),
    # model and max_tokens given to the constructor are its own parameters, and messages given to a call is
    # its own parameter too (bound twice, refused by the call itself): none of them is an extra keyword
    [("system", "constructor"), ("messages", "constructor")] + [(k, "call") for k in ("model", "max_tokens", "system")],
)
async def test_fixed_keyword_given_again_is_refused_before_sending(server, keyword, given_to):
    ctor, call = ({keyword: "x"}, {}) if given_to == "constructor" else ({}, {keyword: "x"})
    provider = AnthropicProvider(api_key="k", **ctor)
    result = await provider.ainvoke([USER], **call)
    assert_err(result, interpreter_text(provider, "create", keyword))
    assert f"multiple values for keyword argument '{keyword}'" in str(result.error)
    with pytest.raises(GenerationError) as info:
        [piece async for piece in provider.astream([USER], **call)]
    assert str(info.value) == interpreter_text(provider, "stream", keyword)
    assert isinstance(info.value.__cause__, TypeError)
    assert server.requests == []


@pytest.mark.asyncio
@pytest.mark.parametrize(
    ("reply", "expected"),
    [
        (Reply(200, message(None)), "list index out of range"),
        (Reply(200, message("")), Ok("")),
        (Reply(200, {**message("first"), "content": [{"type": "text", "text": "first"}, {"type": "text", "text": "2"}]}),
         Ok("first")),
        (Reply(200, {**message(None), "content": [{"type": "tool_use", "id": "t1", "name": "f", "input": {}}]}),
         "'ToolUseBlock' object has no attribute 'text'"),
    ],
    ids=["empty content", "empty text", "first block only", "first block without text"],
)
async def test_answer_is_the_first_block(server, reply, expected):
    server.script("POST", MESSAGES, reply)
    result = await AnthropicProvider(api_key="k").ainvoke([USER])
    if isinstance(expected, str):
        assert_err(result, expected)
    else:
        assert result == expected


@pytest.mark.asyncio
async def test_service_error_and_bad_message_list_become_err(server):
    import anthropic

    provider = AnthropicProvider(api_key="k")
    server.script("POST", MESSAGES, error_reply("messages: at least one message is required"))
    result = await provider.ainvoke([])
    assert isinstance(result, Err) and type(result.error) is GenerationError
    assert "at least one message is required" in str(result.error)
    assert result.error.__cause__ is None  # the failure's text, not the failure
    with pytest.raises(anthropic.BadRequestError) as direct:  # the same text the client gives for it
        server.script("POST", MESSAGES, error_reply("messages: at least one message is required"))
        await provider._client.messages.create(model="m", max_tokens=1, messages=[])
    assert str(result.error) == str(direct.value)
    assert_err(await provider.ainvoke(None), "'NoneType' object is not iterable")
    assert_err(await provider.ainvoke(["text"]), "'str' object has no attribute 'get'")
    assert len(server.requests) == 2  # the service error and the direct call; bad lists send nothing


@pytest.mark.asyncio
async def test_stream_yields_every_piece_in_order(server):
    server.script("POST", MESSAGES, Stream(stream_events(["One", "", " two", "", "!"])))
    provider = AnthropicProvider(api_key="k")
    assert [piece async for piece in provider.astream([{"role": "system", "content": "S"}, USER])] == ["One", "", " two", "", "!"]
    (body,) = sent(server)
    assert (body["stream"], body["system"], body["messages"]) == (True, "S", [USER])


@pytest.mark.asyncio
async def test_stream_cut_after_two_pieces_raises_after_them(server):
    server.script("POST", MESSAGES, Stream(stream_events(["a", "b", "c", "d"]), cut_after=EVENTS_BEFORE_TEXT + 2))
    got = []
    with pytest.raises(GenerationError) as info:
        async for piece in AnthropicProvider(api_key="k").astream([USER]):
            got.append(piece)
    assert got == ["a", "b"]
    cause = info.value.__cause__
    assert cause is not None and not isinstance(cause, GenerationError)
    assert str(info.value) == str(cause)


@pytest.mark.asyncio
async def test_stream_refused_before_the_first_piece(server):
    import anthropic

    server.script("POST", MESSAGES, error_reply("max_tokens: too large"))
    it = AnthropicProvider(api_key="k").astream([USER])
    with pytest.raises(GenerationError, match="max_tokens: too large") as info:
        await it.__anext__()
    assert isinstance(info.value.__cause__, anthropic.BadRequestError)
    assert str(info.value) == str(info.value.__cause__)
    with pytest.raises(StopAsyncIteration):
        await it.__anext__()


@pytest.mark.asyncio
async def test_stream_sends_nothing_until_the_first_pull(server):
    provider = AnthropicProvider(api_key="k")
    it = provider.astream(None)  # not a list: still an iterator, the error comes at the first pull
    unstarted = provider.astream([USER])
    await asyncio.sleep(0.05)
    assert server.requests == []
    with pytest.raises(GenerationError, match="^'NoneType' object is not iterable$") as info:
        await it.__anext__()
    assert isinstance(info.value.__cause__, TypeError)
    await unstarted.aclose()
    del unstarted
    assert server.requests == []


@pytest.mark.asyncio
async def test_stream_closed_early_and_then_used_again(server):
    provider = AnthropicProvider(api_key="k")
    it = provider.astream([USER])
    assert await it.__anext__() == "Hello"
    await it.aclose()  # GeneratorExit is not turned into GenerationError
    with pytest.raises(StopAsyncIteration):
        await it.__anext__()
    assert [piece async for piece in provider.astream([USER])] == ["Hello", " from", " the fake."]
    assert len(server.requests) == 2


@pytest.mark.asyncio
async def test_cancellation_passes_through(server):
    server.script("POST", MESSAGES, Stream(stream_events(["first", "second", "third"]), delay=0.1))
    provider = AnthropicProvider(api_key="k")
    got = []
    first = asyncio.Event()

    async def consume():
        async for piece in provider.astream([USER]):
            got.append(piece)
            first.set()

    task = asyncio.ensure_future(consume())
    await first.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert got == ["first"]
    assert await provider.ainvoke([USER]) == Ok("Hello from the fake.")  # the client is still usable

    server.script("POST", MESSAGES, Reply(200, message("late"), delay=2))
    waiting = asyncio.ensure_future(provider.ainvoke([USER]))
    while len(server.requests) < 3:
        await asyncio.sleep(0.01)
    waiting.cancel()
    with pytest.raises(asyncio.CancelledError):  # not an Err
        await waiting


def test_loading_registers_without_the_client_library(run_python):
    out = run_python(
        """
        import sys
        import sorvex.infrastructure.llm_providers.anthropic_provider as mod
        from sorvex.shared.registry import AdapterRegistry
        print("anthropic" in sys.modules, AdapterRegistry.llm()._factories["anthropic"] is mod.AnthropicProvider)
        """
    )
    assert out == "False True\n"
