"""GeminiProvider with the real google-generativeai client against the project's fake gRPC GenerativeService: the
chat built from the message list, options, streaming, each provider's own key, and the install message."""

import os
import threading

import pytest

from fakes.gemini import Answer, Failure, FakeGemini
from sorvex.infrastructure.llm_providers.gemini import GeminiProvider
from sorvex.shared.errors import GenerationError
from sorvex.shared.result import Err, Ok

from ..contract_kit import Vendor
from .contract import ProviderContract, check_across_loops

# The client library warns at import about the interpreter's support dates.
pytestmark = pytest.mark.filterwarnings("ignore::FutureWarning")


@pytest.fixture(scope="module")
def gemini_server():
    with FakeGemini() as server:
        # gRPC reads its trusted roots once, at the first secure channel of the process.
        os.environ.update(server.environment())
        yield server


@pytest.fixture
def gemini(gemini_server):
    import google.generativeai as genai

    gemini_server.reset()
    gemini_server.configure(genai, api_key="library-key")  # the library's async client belongs to one loop
    yield gemini_server
    gemini_server.reset()


def channel_closed(client):
    """Whether the gRPC channel of a loop's client is closed (nothing else reports an aio channel left open)."""
    import grpc

    return client.transport.grpc_channel.get_state() == grpc.ChannelConnectivity.SHUTDOWN


@pytest.fixture
def provider(gemini):
    release = threading.Event()

    def hold():
        release.clear()
        gemini.script(Answer(text="late", pieces=["late"], release=release))
        return release.set

    return Vendor(cls=GeminiProvider, make=lambda: GeminiProvider(api_key="provider-key"),
                  client="google.generativeai", pip="google-generativeai",
                  fail=lambda text: gemini.script(Failure(message=text)), hold=hold, started=lambda: bool(gemini.calls),
                  closed=channel_closed)  # fmt: skip


class TestContract(ProviderContract):
    pass


def texts(content):
    return [part.text for part in content.parts]


def turns(request):
    return [(content.role, texts(content)) for content in request.contents]


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "messages, system, contents",
    [
        (
            [{"role": "system", "content": "A"}, {"role": "system", "content": "B"}, {"role": "user", "content": "Q"}],
            ["A\nB"],
            [("user", ["Q"])],
        ),
        (
            [{"role": "user", "content": "Q1"}, {"role": "assistant", "content": "A1"},
             {"role": "tool", "content": "dropped"}, {"content": "Q2"}],
            [],
            [("user", ["Q1"]), ("model", ["A1"]), ("user", ["Q2"])],
        ),
        ([{"role": "user", "content": "Q1"}, {"role": "assistant", "content": "A1"}], [], [("user", ["Q1"]), ("user", ["A1"])]),
    ],
    ids=["systems-joined", "history-and-dropped-role", "ends-with-assistant"],
)  # fmt: skip
async def test_the_chat_built_from_the_message_list(gemini, messages, system, contents):
    provider = GeminiProvider(api_key="provider-key")
    assert await provider.ainvoke(messages) == Ok("Hello from Gemini.")
    (call,) = gemini.calls
    assert call.method == "GenerateContent" and call.request.model == "models/gemini-1.5-pro"
    assert texts(call.request.system_instruction) == system
    assert turns(call.request) == contents


def test_message_conversion_defaults(gemini):
    provider = GeminiProvider(model="gemini-2.0-flash")
    assert provider._model_name == "gemini-2.0-flash"
    assert provider._to_gemini_messages([{"role": "system"}, {}, {"role": "Assistant", "content": "x"}]) == (
        "", [{"role": "user", "parts": [""]}])  # fmt: skip
    assert provider._to_gemini_messages([]) == ("", [])


@pytest.mark.asyncio
async def test_each_provider_sends_its_own_key_and_a_keyless_one_the_librarys(gemini):
    first, second, keyless = GeminiProvider(api_key="key-one"), GeminiProvider(api_key="key-two"), GeminiProvider()
    for provider in (second, first, keyless, first):
        assert await provider.ainvoke([{"role": "user", "content": "Q"}]) == Ok("Hello from Gemini.")
    assert [c.metadata.get("x-goog-api-key") for c in gemini.calls] == ["key-two", "key-one", "library-key", "key-one"]


def test_a_keyless_provider_answers_from_many_event_loops_with_the_librarys_key(gemini):
    # The library's own default client serves only the loop it first ran on; a keyless provider makes its own
    # client per loop from the library's configuration.
    check_across_loops(GeminiProvider(), channel_closed)
    assert {c.metadata.get("x-goog-api-key") for c in gemini.calls} == {"library-key"}


@pytest.mark.asyncio
async def test_a_keyless_provider_follows_a_later_configure(gemini):
    import google.generativeai as genai

    keyless = GeminiProvider()
    await keyless.ainvoke([{"role": "user", "content": "Q"}])
    gemini.configure(genai, api_key="library-key-two")
    await keyless.ainvoke([{"role": "user", "content": "Q"}])
    assert [c.metadata.get("x-goog-api-key") for c in gemini.calls] == ["library-key", "library-key-two"]


@pytest.mark.asyncio
async def test_options_merge_and_the_stream_refuses_its_own_keyword(gemini):
    provider = GeminiProvider(api_key="k", generation_config={"temperature": 0.25, "candidate_count": 1})
    await provider.ainvoke([{"role": "user", "content": "Q"}], generation_config={"temperature": 0.75})
    await provider.ainvoke([{"role": "user", "content": "Q"}])
    assert [round(c.request.generation_config.temperature, 2) for c in gemini.calls] == [0.75, 0.25]
    with pytest.raises(GenerationError, match="got multiple values for keyword argument 'stream'"):
        [p async for p in provider.astream([{"role": "user", "content": "Q"}], stream=False)]
    assert len(gemini.calls) == 2


@pytest.mark.asyncio
async def test_stream_skips_empty_pieces_and_keeps_delivered_ones_on_failure(gemini):
    provider = GeminiProvider(api_key="k")
    gemini.script(Answer(pieces=["He", "", "llo"]))
    assert [p async for p in provider.astream([{"role": "user", "content": "Q"}])] == ["He", "llo"]
    assert gemini.calls[-1].method == "StreamGenerateContent"
    gemini.pieces = ["one", "two", "three"]
    gemini.script(Failure(message="stream broke", after=2))
    received = []
    with pytest.raises(GenerationError, match="stream broke") as caught:
        async for piece in provider.astream([{"role": "user", "content": "Q"}]):
            received.append(piece)
    assert received == ["one", "two"] and caught.value.__cause__ is not None
    gemini.pieces = ["Hel", "lo."]


@pytest.mark.asyncio
async def test_a_failure_is_an_err_with_the_services_text(gemini):
    gemini.script(Failure(message="model not found"))
    result = await GeminiProvider(api_key="k").ainvoke([{"role": "user", "content": "Q"}])
    assert type(result) is Err and "model not found" in str(result.error)
    bad = await GeminiProvider(api_key="k").ainvoke([{"role": "system", "content": 3}])
    assert type(bad) is Err and "expected str instance, int found" in str(bad.error)
