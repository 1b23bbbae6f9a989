"""RAGAgent: the run state it builds per call, Ok and Err responses, streaming."""

import inspect

import pytest

from sorvex.application.agents import RAGAgent
from sorvex.application.graph import END, START, GraphBuilder, node
from sorvex.application.graph.state import RAGState
from sorvex.application.pipeline import PipelineBuilder
from sorvex.application.stages import GeneratorStage
from sorvex.domain.entities import AgentConfig, Chunk, MetadataFilter, Query
from sorvex.shared.events import PipelineWarning
from sorvex.shared.result import Ok

from ..adapters import FakeLLM


def config(**fields):
    return AgentConfig(name="agent", prompt_name="default-rag", **fields)


def chain(*fns, max_steps=50):
    builder = GraphBuilder()
    previous = START
    for fn in fns:
        builder.add_node(fn.__name__, node(fn)).add_edge(previous, fn.__name__)
        previous = fn.__name__
    return builder.add_edge(previous, END).compile(max_steps=max_steps)


class RecordingGraph:
    """Stands in for a compiled graph: records each call and returns Ok with the state it was given."""

    def __init__(self):
        self.calls = []

    async def ainvoke(self, state, **kwargs):
        self.calls.append((state, kwargs))
        return Ok(state)


@pytest.mark.asyncio
async def test_ok_run_answers_with_the_final_states_own_lists():
    final = []

    async def answer(state):
        state.chunks.append(Chunk(id="c1", content="Paris is in France.", document_id="d"))
        state.warnings.append(PipelineWarning(message="slow", stage="RetrieverStage"))
        state.answer = "Paris"
        state.structured_answer = {"city": "Paris"}
        state.reranker_scores = {"c1": 0.9}
        final.append(state)
        return state

    response = await RAGAgent(graph=chain(answer), config=config()).ainvoke(Query(text="Where is Paris?"))

    state = final[0]
    assert (response.output, response.structured, response.metadata) == ("Paris", {"city": "Paris"}, {})
    assert response.chunks is state.chunks and response.warnings is state.warnings
    state.warnings.append("later")
    assert response.warnings[-1] == "later"


async def warn_then_fail(state):
    state.warnings.append(PipelineWarning(message="w", stage="S"))
    raise ValueError("node broke")


async def loop(state):
    return state


def looping_graph():
    return GraphBuilder().add_node("loop", node(loop)).add_edge(START, "loop").add_edge("loop", "loop").compile(max_steps=2)


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "make_graph, error",
    [
        (lambda: chain(warn_then_fail), "node broke"),
        (looping_graph, "Graph exceeded max_steps=2. Increase max_steps or fix a runaway cycle."),
    ],
)
async def test_err_run_becomes_an_error_response(make_graph, error):
    response = await RAGAgent(graph=make_graph(), config=config()).ainvoke(Query(text="q"))
    assert (response.output, response.structured, response.chunks, response.warnings) == (None, None, [], [])
    assert response.metadata == {"error": error}


@pytest.mark.asyncio
@pytest.mark.parametrize("history", [None, []])
async def test_missing_or_empty_history_gives_a_new_list(history):
    graph = RecordingGraph()
    await RAGAgent(graph=graph, config=config()).ainvoke(Query(text="q"), history=history)
    state, _ = graph.calls[0]
    assert state.query_context.history == [] and state.query_context.history is not history


@pytest.mark.asyncio
async def test_state_refers_to_the_callers_objects_and_thread_id_is_always_passed():
    graph = RecordingGraph()
    agent_config = config()
    agent = RAGAgent(graph=graph, config=agent_config)
    flt = MetadataFilter(must={"lang": "en"})
    query = Query(text="q", metadata_filter=flt, session_id="session-1")
    history = [{"role": "user", "content": "hi"}]

    await agent.ainvoke(query, history=history)
    await agent.ainvoke(query, thread_id="t-2")

    (first, first_kwargs), (second, second_kwargs) = graph.calls
    assert first_kwargs == {"thread_id": None} and second_kwargs == {"thread_id": "t-2"}
    assert type(first) is RAGState and first is not second
    assert first.query_context.query is query and first.query_context.history is history
    assert first.query_context.session_id == "session-1"
    assert first.metadata_filter is flt
    assert first.agent_config is agent_config and second.agent_config is agent_config
    assert first == RAGState(query_context=first.query_context, agent_config=agent_config, metadata_filter=flt)


@pytest.mark.parametrize("name", ["ainvoke", "astream"])
def test_signatures(name):
    assert str(inspect.signature(getattr(RAGAgent, name))) == "(self, query, *, thread_id=None, history=None)"


@pytest.mark.asyncio
async def test_astream_yields_one_state_per_node_in_order():
    def visit(label):
        async def step(state):
            state.extra.setdefault("trail", []).append(label)
            return state

        step.__name__ = label
        return step

    agent = RAGAgent(graph=chain(visit("retrieve"), visit("rerank"), visit("generate")), config=config())
    stream = agent.astream(Query(text="q"))
    states = [s async for s in stream]
    assert [s.extra["trail"] for s in states] == [["retrieve"], ["retrieve", "rerank"], ["retrieve", "rerank", "generate"]]
    assert all(type(s) is RAGState for s in states)


def streaming_agent(stream):
    graph = PipelineBuilder().add_stage(GeneratorStage(llm=FakeLLM("streamed answer")), "generate").build()
    return RAGAgent(graph=graph, config=config(stream=stream))


@pytest.mark.asyncio
async def test_streaming_on_puts_the_unstarted_stream_in_metadata():
    response = await streaming_agent(True).ainvoke(Query(text="q"))
    assert response.output is None and list(response.metadata) == ["stream"]
    pieces = [piece async for piece in response.metadata["stream"]]
    assert pieces == ["streamed", "answer"]


@pytest.mark.asyncio
async def test_streaming_off_leaves_metadata_empty():
    response = await streaming_agent(False).ainvoke(Query(text="q"))
    assert (response.output, response.metadata) == ("streamed answer", {})
