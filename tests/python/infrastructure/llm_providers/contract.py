"""What every language-model provider does. A vendor's test module defines the fixture ``provider`` returning
a ``contract_kit.Vendor`` and subclasses ``ProviderContract``."""

import asyncio
import copy
import pickle

import pytest

from sorvex.domain.interfaces.llm import BaseLLMProvider
from sorvex.shared.errors import GenerationError
from sorvex.shared.result import Err, Ok

from ..contract_kit import (
    check_cancellation,
    check_install_message,
    check_operations,
    check_table_line,
    check_used_from_many_loops,
)

MESSAGES = [{"role": "user", "content": "Hi?"}]


async def pieces_of(stream):
    return [piece async for piece in stream]


CALL_LIMIT = 60  # seconds: a call that hangs fails instead of blocking the run


def check_across_loops(made, closed=None):
    """One instance answering and streaming from many event loops, one after another and at once (see
    ``check_used_from_many_loops``): every answer is Ok, every stream gives text, none hangs, and no loop
    ends with a client or a stream's clean-up left undone (``closed``: see ``Vendor.closed``)."""

    async def calls():
        answer = await made.ainvoke(MESSAGES)
        pieces = await pieces_of(made.astream(MESSAGES))
        return answer, pieces

    def right(outcome):
        answer, pieces = outcome
        return isinstance(answer, Ok) and bool(pieces) and all(isinstance(p, str) and p for p in pieces)

    check_used_from_many_loops(calls, right, timeout=CALL_LIMIT, closed=closed)


class ProviderContract:
    HOLDS_CREDENTIALS = True  # a provider that holds a key refuses to be pickled

    def test_class_shape_table_line_and_key(self, provider):
        assert issubclass(provider.cls, BaseLLMProvider)
        check_operations(provider.cls, BaseLLMProvider)
        check_table_line(provider.cls, "llm")

    @pytest.mark.asyncio
    async def test_an_answer_is_ok_text_and_a_stream_yields_texts(self, provider):
        made = provider.make()
        answer = await made.ainvoke(MESSAGES)
        assert isinstance(answer, Ok) and isinstance(answer.value, str) and answer.value
        pieces = await pieces_of(made.astream(MESSAGES))
        assert pieces and all(isinstance(p, str) and p for p in pieces)

    @pytest.mark.asyncio
    async def test_a_service_failure_is_a_generation_error_value_and_the_provider_stays_usable(self, provider):
        made = provider.make()
        provider.fail("refused by the service")
        result = await made.ainvoke(MESSAGES)
        assert isinstance(result, Err) and type(result.error) is GenerationError
        assert "refused by the service" in str(result.error)
        assert isinstance(await made.ainvoke(MESSAGES), Ok)

    @pytest.mark.asyncio
    async def test_a_refused_stream_raises_a_generation_error_from_the_clients(self, provider):
        provider.fail("refused by the service")
        with pytest.raises(GenerationError, match="refused by the service") as raised:
            await pieces_of(provider.make().astream(MESSAGES))
        assert raised.value.__cause__ is not None and not isinstance(raised.value.__cause__, GenerationError)

    @pytest.mark.asyncio
    async def test_a_stream_sends_nothing_until_the_first_pull(self, provider):
        stream = provider.make().astream(MESSAGES)
        assert not provider.started()
        await stream.aclose()
        assert not provider.started()

    @pytest.mark.asyncio
    async def test_cancelling_an_answer_passes_through(self, provider):
        made = provider.make()
        await check_cancellation(provider, lambda: made.ainvoke(MESSAGES))

    @pytest.mark.asyncio
    async def test_cancelling_a_stream_passes_through(self, provider):
        made = provider.make()
        await check_cancellation(provider, lambda: pieces_of(made.astream(MESSAGES)))

    def test_install_message_without_the_client_library(self, provider, run_python):
        check_install_message(run_python, provider, **provider.options)

    def test_one_instance_answers_from_many_event_loops(self, provider):
        check_across_loops(provider.make(), provider.closed)

    def test_pickling_is_refused_naming_the_class_and_a_shallow_copy_works(self, provider):
        if not self.HOLDS_CREDENTIALS:
            pytest.skip("holds no credential")
        made = provider.make()
        with pytest.raises(TypeError, match=f"^cannot pickle '{type(made).__name__}' object"):
            pickle.dumps(made)
        # A shallow copy stays possible, and it and the original answer from loop after loop.
        copied = copy.copy(made)
        assert type(copied) is type(made)
        for instance in (made, copied, made, copied):
            assert isinstance(asyncio.run(asyncio.wait_for(instance.ainvoke(MESSAGES), CALL_LIMIT)), Ok)
