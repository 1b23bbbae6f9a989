"""FallbackChain: trial order, LLMFallbackEvent on a real bus between attempts, the exact texts, the stream-switch
rule, cancellation through a chain, and RAG.from_config's fallback_llms end to end."""

import asyncio

import pytest

from fakes.openai import CHAT, error_reply, install
from fakes.server import Reply
from sorvex import RAG
from sorvex.domain.interfaces.llm import BaseLLMProvider
from sorvex.infrastructure.llm_providers.fallback import FallbackChain
from sorvex.infrastructure.llm_providers.openai_provider import OpenAIProvider
from sorvex.shared.errors import GenerationError
from sorvex.shared.events import LLMFallbackEvent, NodeStarted, PipelineEventBus
from sorvex.shared.result import Err, Ok

from ..contract_kit import route_vendor
from .contract import ProviderContract

MESSAGES = [{"role": "user", "content": "Hi?"}]


class Scripted(BaseLLMProvider):
    """A provider that answers from a script and records what it was asked."""

    def __init__(self, answer=None, error=None, pieces=(), fail_after=None, raises=None):
        self.answer, self.error, self.pieces, self.fail_after, self.raises = answer, error, pieces, fail_after, raises
        self.calls = []

    async def ainvoke(self, messages, **kwargs):
        self.calls.append(("ainvoke", messages, kwargs))
        if self.raises is not None:
            raise self.raises
        return Ok(self.answer) if self.error is None else Err(self.error)

    async def astream(self, messages, **kwargs):
        self.calls.append(("astream", messages, kwargs))
        for index, piece in enumerate(self.pieces):
            if self.fail_after == index:
                raise RuntimeError(f"cut after {index}")
            yield piece
        if self.fail_after is not None and self.fail_after >= len(self.pieces):
            raise RuntimeError("failed before a piece" if not self.pieces else "failed at the end")


class Other(Scripted):
    pass


def bus_recording():
    bus, seen = PipelineEventBus(), []

    async def record(event):
        seen.append(event)

    bus.subscribe(LLMFallbackEvent, record)
    return bus, seen


def hop(tried, following, reason):
    return LLMFallbackEvent(provider_tried=tried, provider_next=following, reason=reason, run_id="fallback")


@pytest.fixture
def provider(fake_server, monkeypatch):
    for name in ("OPENAI_API_KEY", "OPENAI_BASE_URL", "OPENAI_ORG_ID", "OPENAI_PROJECT_ID"):
        monkeypatch.delenv(name, raising=False)
    install(fake_server)
    make = lambda: FallbackChain([OpenAIProvider(api_key="k", base_url=fake_server.url + "/v1")])  # noqa: E731
    return route_vendor(fake_server, CHAT, Reply(200, {}), lambda: install(fake_server), error_reply,
                        cls=FallbackChain, make=make)  # fmt: skip


class TestContract(ProviderContract):
    HOLDS_CREDENTIALS = False  # its providers hold them, and refuse for it

    @pytest.mark.asyncio
    async def test_a_refused_stream_raises_a_generation_error_from_the_clients(self, provider):
        # A chain reports that all its providers failed; the failures themselves travel as events only.
        provider.fail("refused by the service")
        with pytest.raises(GenerationError, match=r"^All providers in FallbackChain failed\.$") as raised:
            [piece async for piece in provider.make().astream(MESSAGES)]
        assert raised.value.__cause__ is None


@pytest.mark.parametrize("providers", [[], None])
def test_an_empty_chain_is_refused(providers):
    with pytest.raises(ValueError, match=r"^FallbackChain requires at least one provider\.$"):
        FallbackChain(providers)


@pytest.mark.asyncio
@pytest.mark.parametrize("with_bus", [True, False])
async def test_ainvoke_tries_in_order_announces_each_hop_and_returns_the_first_ok(with_bus):
    a, b, c = Scripted(error=GenerationError("a down")), Other(error=GenerationError("b down")), Scripted(answer="c!")
    bus, seen = bus_recording()
    chain = FallbackChain([a, b, c], bus if with_bus else None)
    ok = await c.ainvoke(MESSAGES)
    c.calls.clear()
    result = await chain.ainvoke(MESSAGES, temperature=0.3)
    assert result == ok
    assert [x.calls for x in (a, b, c)] == [[("ainvoke", MESSAGES, {"temperature": 0.3})]] * 3
    assert all(x.calls[0][1] is MESSAGES for x in (a, b, c))
    expected = [hop("Scripted", "Other", "a down"), hop("Other", "Scripted", "b down")]
    assert seen == (expected if with_bus else [])


@pytest.mark.asyncio
async def test_all_failing_returns_the_last_error_object_after_n_minus_one_events():
    last = GenerationError("c down")
    providers = [Scripted(error=GenerationError("a down")), Scripted(error=GenerationError("b down")), Scripted(error=last)]
    bus, seen = bus_recording()
    result = await FallbackChain(providers, bus).ainvoke(MESSAGES)
    assert type(result) is Err and result.error is last
    assert [e.reason for e in seen] == ["a down", "b down"]
    single, seen_single = Scripted(error=GenerationError("alone")), bus_recording()
    alone = await FallbackChain([single], seen_single[0]).ainvoke(MESSAGES)
    assert alone.error is single.error and seen_single[1] == []


@pytest.mark.asyncio
async def test_a_provider_that_raises_ends_the_chain_and_a_failing_handler_reaches_the_caller():
    boom = KeyError("boom")
    b = Scripted(answer="never")
    with pytest.raises(KeyError) as caught:
        await FallbackChain([Scripted(raises=boom), b]).ainvoke(MESSAGES)
    assert caught.value is boom and b.calls == []

    bus = PipelineEventBus()

    def handler(event):
        raise RuntimeError("handler failed")

    bus.subscribe(LLMFallbackEvent, handler)
    bus.subscribe(NodeStarted, lambda e: None)
    chain = FallbackChain([Scripted(error=GenerationError("x")), b], bus)
    with pytest.raises(RuntimeError, match="handler failed"):
        await chain.ainvoke(MESSAGES)
    with pytest.raises(RuntimeError, match="handler failed"):
        [p async for p in FallbackChain([Scripted(fail_after=0), b], bus).astream(MESSAGES)]
    assert b.calls == []


@pytest.mark.asyncio
async def test_the_callers_list_is_read_at_each_call():
    providers = [Scripted(error=GenerationError("down"))]
    chain = FallbackChain(providers)
    providers.append(Scripted(answer="added later"))
    assert await chain.ainvoke(MESSAGES) == Ok("added later")
    providers.clear()
    result = await chain.ainvoke(MESSAGES)
    assert type(result.error) is GenerationError and str(result.error) == "No providers in chain."
    with pytest.raises(GenerationError, match=r"^All providers in FallbackChain failed\.$"):
        [p async for p in chain.astream(MESSAGES)]


@pytest.mark.asyncio
async def test_a_result_that_is_neither_ok_nor_err_is_a_type_error():
    class Odd(Scripted):
        async def ainvoke(self, messages, **kwargs):
            return "plain text"

    with pytest.raises(TypeError, match=r"^Odd\.ainvoke returned str, expected Ok or Err$"):
        await FallbackChain([Odd(), Scripted(answer="x")]).ainvoke(MESSAGES)


@pytest.mark.asyncio
async def test_astream_falls_back_only_before_the_first_piece():
    a, b = Scripted(fail_after=0), Other(pieces=["b1", "b2"])
    bus, seen = bus_recording()
    assert [p async for p in FallbackChain([a, b], bus).astream(MESSAGES, top_p=0.5)] == ["b1", "b2"]
    assert seen == [hop("Scripted", "Other", "failed before a piece")]
    assert b.calls == [("astream", MESSAGES, {"top_p": 0.5})]


@pytest.mark.asyncio
async def test_astream_after_delivered_pieces_raises_instead_of_appending_another_answer():
    a, b = Scripted(pieces=["a1", "a2"], fail_after=1), Other(pieces=["b1", "b2"])
    bus, seen = bus_recording()
    received = []
    with pytest.raises(GenerationError, match=r"^cut after 1$") as caught:
        async for piece in FallbackChain([a, b], bus).astream(MESSAGES):
            received.append(piece)
    assert received == ["a1"]
    assert type(caught.value.__cause__) is RuntimeError
    assert b.calls == [] and seen == []


@pytest.mark.asyncio
async def test_astream_empty_answer_ends_the_chain_and_all_failing_raises_without_cause():
    b = Scripted(pieces=["never"])
    assert [p async for p in FallbackChain([Scripted(pieces=[]), b]).astream(MESSAGES)] == []
    assert b.calls == []
    bus, seen = bus_recording()
    chain = FallbackChain([Scripted(fail_after=0), Other(fail_after=0), Scripted(fail_after=0)], bus)
    with pytest.raises(GenerationError, match=r"^All providers in FallbackChain failed\.$") as caught:
        [p async for p in chain.astream(MESSAGES)]
    assert caught.value.__cause__ is None
    assert [(e.provider_tried, e.provider_next) for e in seen] == [("Scripted", "Other"), ("Other", "Scripted")]


@pytest.mark.asyncio
async def test_closing_the_chains_stream_closes_the_providers_stream_without_fallback():
    closed = []

    class Endless(Scripted):
        async def astream(self, messages, **kwargs):
            try:
                while True:
                    yield "tick"
            finally:
                closed.append(True)

    b = Scripted(pieces=["b"])
    stream = FallbackChain([Endless(), b]).astream(MESSAGES)
    assert await stream.__anext__() == "tick"
    await stream.aclose()
    assert closed == [True] and b.calls == []


@pytest.mark.asyncio
@pytest.mark.parametrize("operation", ["ainvoke", "astream"])
async def test_cancellation_passes_through_the_chain_without_trying_the_next(operation):
    entered = asyncio.Event()

    class Slow(Scripted):
        async def ainvoke(self, messages, **kwargs):
            entered.set()
            await asyncio.sleep(30)

        async def astream(self, messages, **kwargs):
            entered.set()
            await asyncio.sleep(30)
            yield "late"

    b = Scripted(answer="b", pieces=["b"])
    bus, seen = bus_recording()
    chain = FallbackChain([Slow(), b], bus)

    async def call():
        if operation == "ainvoke":
            return await chain.ainvoke(MESSAGES)
        return [p async for p in chain.astream(MESSAGES)]

    task = asyncio.ensure_future(call())
    await entered.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert b.calls == [] and seen == []


@pytest.mark.asyncio
async def test_from_config_fallback_llms_answers_end_to_end(fake_server, monkeypatch):
    for name in ("OPENAI_BASE_URL", "OPENAI_ORG_ID", "OPENAI_PROJECT_ID"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("OPENAI_BASE_URL", fake_server.url + "/v1")
    monkeypatch.setenv("OPENAI_API_KEY", "sk-embedder")  # the default embedder is built with an empty key
    install(fake_server, answer="from the fallback")
    fake_server.script("POST", CHAT, error_reply("primary is down"))
    agent = RAG.from_config(
        {
            "llm": {"type": "openai", "model": "primary", "api_key": "sk-1"},
            "fallback_llms": [{"type": "openai", "model": "second", "api_key": "sk-2"}],
        }
    )
    llm = agent._graph._nodes["generate"]._llm
    assert type(llm) is FallbackChain and [p._model for p in llm._providers] == ["primary", "second"]
    assert llm._event_bus is None
    assert await llm.ainvoke(MESSAGES) == Ok("from the fallback")
    assert [(r.json["model"], r.headers["authorization"]) for r in fake_server.received("POST", CHAT)] == [
        ("primary", "Bearer sk-1"),
        ("second", "Bearer sk-2"),
    ]
