import asyncio

import pytest

from sorvex.application.stages import AggregatorStage, DefaultMerger, ParallelStage
from sorvex.domain.entities import AgentResponse

from .kit import make_state


class Agent:
    """Answers after the given number of loop turns, or fails; records the queries it got."""

    def __init__(self, output=None, turns=0, error=None):
        self.output, self.turns, self.error = output, turns, error
        self.queries = []

    async def ainvoke(self, *args, **kwargs):
        assert kwargs == {}
        self.queries.extend(args)
        for _ in range(self.turns):
            await asyncio.sleep(0)
        if self.error is not None:
            raise self.error
        return AgentResponse(output=self.output)


@pytest.mark.asyncio
async def test_outcomes_keep_the_agents_order_and_errors_become_entries():
    finished = []

    class Tracked(Agent):
        async def ainvoke(self, query):
            result = await super().ainvoke(query)
            finished.append(self.output)
            return result

    error = ValueError("second failed")
    agents = [Tracked("first", turns=3), Agent(error=error), Tracked("third", turns=0), object()]
    state = make_state()

    assert await ParallelStage(agents).run(state) is state
    first, second, third, fourth = state.parallel_results
    assert (first.output, second, third.output) == ("first", error, "third")
    assert isinstance(fourth, AttributeError)
    assert finished == ["third", "first"]
    assert agents[0].queries == [state.query_context.query] and agents[0].queries[0] is state.query_context.query
    assert state.warnings == []


@pytest.mark.asyncio
async def test_a_second_run_replaces_the_results():
    agents = [Agent("one")]
    stage = ParallelStage(agents=agents)
    state = await stage.run(make_state())
    agents[:] = [Agent("two"), Agent("three")]
    await stage.run(state)
    assert [r.output for r in state.parallel_results] == ["two", "three"]


@pytest.mark.asyncio
async def test_a_cancelled_agent_is_its_own_entry():
    state = await ParallelStage([Agent(error=asyncio.CancelledError()), Agent("ok")]).run(make_state())
    cancelled, ok = state.parallel_results
    assert isinstance(cancelled, asyncio.CancelledError) and ok.output == "ok"


@pytest.mark.asyncio
async def test_agents_that_cannot_be_iterated_fail_the_run():
    with pytest.raises(TypeError):
        await ParallelStage(None).run(make_state())


@pytest.mark.asyncio
async def test_no_agents_gives_empty_results_and_an_empty_answer():
    state = await ParallelStage([]).run(make_state())
    assert state.parallel_results == []
    assert await AggregatorStage().run(state) is state
    assert state.answer == ""


@pytest.mark.parametrize(
    ("outcomes", "merged"),
    [
        ([AgentResponse(output="A"), RuntimeError("x"), AgentResponse(), AgentResponse(output="B")], "A\n\nB"),
        ([AgentResponse(output="A"), AgentResponse(output=""), AgentResponse(output="B")], "A\n\n\n\nB"),
        (["plain text", 3], ""),
    ],
)
def test_default_merger(outcomes, merged):
    assert DefaultMerger().merge(outcomes) == merged


@pytest.mark.asyncio
async def test_a_custom_merger_gets_the_states_own_list():
    seen = []

    class Counting:
        def merge(self, results):
            seen.append(results)
            return len(results)

    state = make_state()
    state.parallel_results = [1, 2, 3]
    await AggregatorStage(merger=Counting()).run(state)
    assert state.answer == 3 and seen[0] is state.parallel_results
