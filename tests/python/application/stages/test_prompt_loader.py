import pytest

from sorvex.application.stages import PromptLoaderStage
from sorvex.shared.events import PipelineWarning

from .kit import Registry, make_state


@pytest.mark.asyncio
async def test_a_known_prompt_changes_nothing():
    state = make_state()
    assert await PromptLoaderStage(Registry(rag="Answer.")).run(state) is state
    assert state == make_state()


@pytest.mark.asyncio
async def test_each_run_on_a_missing_prompt_warns_once():
    registry = Registry(other="x")
    stage = PromptLoaderStage(registry=registry)
    for _ in range(2):
        state = await stage.run(make_state())
        assert state.warnings == [
            PipelineWarning(message="Prompt not found: Prompt 'rag' not found. Available: ['other']", stage="PromptLoaderStage")
        ]
    assert registry.asked == ["rag", "rag"]


@pytest.mark.asyncio
async def test_a_result_of_neither_variant_records_nothing():
    class Odd(Registry):
        def get(self, name):
            return "not a result"

    state = await PromptLoaderStage(Odd()).run(make_state())
    assert state.warnings == []
