"""What every language-model provider does. A vendor's test module defines the fixture ``provider`` returning a
``contract_kit.Vendor`` and subclasses ``LLMContract``."""

import pytest

from sorvex.domain.interfaces.llm import BaseLLMProvider
from sorvex.shared.errors import GenerationError
from sorvex.shared.result import Err, Ok

from ..contract_kit import check_cancellation, check_install_message, check_operations, check_table_line

MESSAGES = [{"role": "system", "content": "Be brief."}, {"role": "user", "content": "Hi?"}]


class LLMContract:
    def test_class_shape_table_line_and_key(self, provider):
        assert issubclass(provider.cls, BaseLLMProvider)
        check_operations(provider.cls, BaseLLMProvider)
        check_table_line(provider.cls, "llm")

    @pytest.mark.asyncio
    async def test_answer_and_stream_shapes(self, provider):
        made = provider.make()
        answer = await made.ainvoke(MESSAGES)
        assert isinstance(answer, Ok) and isinstance(answer.value, str) and answer.value
        stream = made.astream(MESSAGES)
        pieces = [piece async for piece in stream]
        assert pieces and all(isinstance(piece, str) for piece in pieces)

    @pytest.mark.asyncio
    async def test_a_service_failure_is_a_generation_error_and_the_provider_stays_usable(self, provider):
        if provider.fail is None:
            pytest.skip("no service to fail")
        made = provider.make()
        provider.fail("refused by the service")
        result = await made.ainvoke(MESSAGES)
        assert isinstance(result, Err) and type(result.error) is GenerationError
        assert "refused by the service" in str(result.error)
        provider.fail("refused by the service")
        with pytest.raises(GenerationError):  # a chain's stream says that all its providers failed
            [piece async for piece in made.astream(MESSAGES)]
        assert isinstance(await made.ainvoke(MESSAGES), Ok)

    @pytest.mark.asyncio
    @pytest.mark.parametrize("operation", ["ainvoke", "astream"])
    async def test_cancellation_passes_through(self, provider, operation):
        made = provider.make()

        async def call():
            if operation == "ainvoke":
                return await made.ainvoke(MESSAGES)
            return [piece async for piece in made.astream(MESSAGES)]

        await check_cancellation(provider, call)

    def test_install_message_without_the_client_library(self, provider, run_python):
        check_install_message(run_python, provider, **provider.options)
