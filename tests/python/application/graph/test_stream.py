"""CompiledGraph.astream: one deep copy of the state per node, every failure raised to the consumer."""

import copy
import threading

import pytest

from sorvex import _bridge
from sorvex.application.graph import END, START, CompiledGraph, ConditionalEdge, Edge, GraphBuilder, RAGState, node
from sorvex.domain.entities import AgentConfig, Query, QueryContext
from sorvex.shared.errors import GraphRecursionError
from sorvex.shared.events import CheckpointSaveFailedWarning, NodeCompleted

from .kit import Fail, Recorder, Store, Visit, chain


async def collect(stream):
    return [item async for item in stream]


@pytest.mark.asyncio
async def test_one_copy_per_node_then_the_run_state_is_stored():
    recorder, store = Recorder(), Store()
    state = []
    stream = chain(["a", "b", "c"], checkpointer=store, event_bus=recorder.bus).astream(state, thread_id="t")
    assert recorder.events == [] and store.calls == []  # nothing runs before the first request

    first = await stream.__anext__()
    assert first == ["a"] and first is not state
    assert recorder.trail() == [("started", "a"), ("completed", "a")]
    rest = await collect(stream)

    assert rest == [["a", "b"], ["a", "b", "c"]]
    assert store.data["t"] is state == ["a", "b", "c"]
    assert ("graph completed", 3) not in recorder.trail()


@pytest.mark.asyncio
async def test_entry_straight_to_end_yields_nothing_and_stores_the_state():
    store = Store()
    state = ["given"]
    graph = GraphBuilder().add_edge(START, END).compile(checkpointer=store)
    assert await collect(graph.astream(state, thread_id="t")) == []
    assert store.data == {"t": state}


@pytest.mark.asyncio
async def test_resume_streams_the_stored_state():
    stored = ["stored"]
    store = Store({"t": stored})
    assert await collect(chain(["a"], checkpointer=store).astream(None, thread_id="t")) == [["stored", "a"]]
    assert store.data["t"] is stored


@pytest.mark.asyncio
async def test_step_limit_has_the_short_message():
    store = Store()
    stream = chain(["a", "b", "c"], max_steps=2, checkpointer=store).astream([], thread_id="t")
    items = [await stream.__anext__(), await stream.__anext__()]
    with pytest.raises(GraphRecursionError) as info:
        await stream.__anext__()
    assert items == [["a"], ["a", "b"]]
    assert info.value.args == ("Graph exceeded max_steps=2.",)
    assert store.data == {}
    with pytest.raises(StopAsyncIteration):
        await stream.__anext__()


@pytest.mark.asyncio
async def test_closing_after_the_first_item_runs_nothing_more():
    routed = []

    def router(state):
        routed.append(True)
        return "next"

    recorder, store = Recorder(), Store({"t": ["earlier"]})
    graph = (
        GraphBuilder()
        .add_node("a", Visit("a"))
        .add_node("b", Visit("b"))
        .add_edge(START, "a")
        .add_conditional_edges("a", router, {"next": "b"})
        .compile(checkpointer=store, event_bus=recorder.bus)
    )
    stream = graph.astream([], thread_id="t")
    assert await stream.__anext__() == ["a"]
    await stream.aclose()

    assert routed == []
    assert recorder.trail() == [("started", "a"), ("completed", "a")]
    assert store.data == {"t": ["earlier"]} and ("aput", "t") not in store.calls
    with pytest.raises(StopAsyncIteration):
        await stream.__anext__()


@pytest.mark.asyncio
async def test_changing_an_item_changes_neither_the_run_nor_later_items():
    @node
    async def fill(state):
        state["chunks"].append("c1")
        return state

    @node
    async def check(state):
        state["seen"] = list(state["chunks"])
        return state

    state = {"chunks": []}
    graph = GraphBuilder().add_node("fill", fill).add_node("check", check)
    graph = graph.add_edge(START, "fill").add_edge("fill", "check").compile()
    stream = graph.astream(state)
    first = await stream.__anext__()
    first["chunks"].append("tampered")
    first["extra"] = True
    second = await stream.__anext__()

    assert second == {"chunks": ["c1"], "seen": ["c1"]}
    assert state == second and first == {"chunks": ["c1", "tampered"], "extra": True}


def failing_router(state):
    raise RuntimeError("router down")


BOOM = RuntimeError("boom")
STORE_DOWN = OSError("store down")

ONE = {"a": Visit("a")}
ENTRY = [(START, "a")]

# case: (nodes, edges, conditional edges, store failure, failing handler, items before the error, error)
FAILURES = {
    "aget failure": (ONE, ENTRY, [], "aget", None, 0, STORE_DOWN),
    "entry router fails": (ONE, [], [(START, failing_router, {"x": "a"})], None, None, 0, "router down"),
    "entry key not in mapping": (ONE, [], [(START, lambda s: "x", {"y": "a"})], None, None, 0, KeyError),
    "node fails": ({"a": Visit("a"), "b": Fail(BOOM)}, ENTRY + [("a", "b")], [], None, None, 1, BOOM),
    "router fails": (ONE, ENTRY, [("a", failing_router, {"x": END})], None, None, 1, "router down"),
    "key not in mapping": (ONE, ENTRY, [("a", lambda s: "x", {"y": END})], None, None, 1, KeyError),
    "name not in node map": (ONE, ENTRY + [("a", "ghost")], [], None, None, 1, KeyError),
    "NodeCompleted handler fails": (ONE, ENTRY, [], None, NodeCompleted, 0, BOOM),
    "save warning handler fails": (ONE, ENTRY, [], "aput", CheckpointSaveFailedWarning, 1, BOOM),
}


@pytest.mark.asyncio
@pytest.mark.parametrize(
    ("nodes", "edges", "conditional", "store_failure", "failing_handler", "count", "error"),
    list(FAILURES.values()),
    ids=list(FAILURES),
)
async def test_failures_reach_the_consumer(nodes, edges, conditional, store_failure, failing_handler, count, error):
    store = Store(
        {"t": ["before"]},
        get_error=STORE_DOWN if store_failure == "aget" else None,
        put_error=STORE_DOWN if store_failure == "aput" else None,
    )
    recorder = Recorder(fail_on=failing_handler, error=BOOM)
    graph = CompiledGraph(
        nodes=nodes,
        edges=[Edge(s, d) for s, d in edges],
        conditional_edges=[ConditionalEdge(s, r, m) for s, r, m in conditional],
        checkpointer=store,
        max_steps=50,
        event_bus=recorder.bus,
    )
    stream = graph.astream(None if store_failure == "aget" else [], thread_id="t")
    items = []
    with pytest.raises(BaseException) as info:
        async for item in stream:
            items.append(item)

    assert len(items) == count
    if isinstance(error, str):
        assert str(info.value) == error
    elif isinstance(error, type):
        assert type(info.value) is error
    else:
        assert info.value is error
    assert store.data == {"t": ["before"]}


@pytest.mark.asyncio
async def test_a_failing_store_write_ends_the_stream_normally_after_the_warning():
    recorder = Recorder()
    graph = chain(["a"], checkpointer=Store(put_error=STORE_DOWN), event_bus=recorder.bus)
    assert await collect(graph.astream([], thread_id="t")) == [["a"]]
    assert recorder.trail()[-1] == ("save failed", "t", "store down")


@pytest.mark.asyncio
async def test_a_value_that_cannot_be_copied_fails_the_request_of_its_item():
    @node
    async def lock(state):
        state["lock"] = threading.Lock()
        return state

    recorder = Recorder()
    graph = GraphBuilder().add_node("lock", lock).set_entry_point("lock").compile(event_bus=recorder.bus)
    stream = graph.astream({})
    with pytest.raises(TypeError, match="lock"):
        await stream.__anext__()
    assert recorder.trail() == [("started", "lock"), ("completed", "lock")]


def rag_state(**fields):
    config = AgentConfig(name="agent", prompt_name="prompt")
    return RAGState(query_context=QueryContext(query=Query(text="q")), agent_config=config, **fields)


async def tokens():
    for token in ("Hel", "lo"):
        yield token


@pytest.mark.asyncio
async def test_the_token_stream_is_shared_with_the_consumer():
    @node
    async def generate(state):
        state.stream_gen = tokens()
        state.extra["library_stream"] = _bridge.countdown(2)
        return state

    state = rag_state()
    graph = GraphBuilder().add_node("generate", generate).set_entry_point("generate").compile()
    (item,) = await collect(graph.astream(state))

    assert item is not state and item.query_context is not state.query_context
    assert item.stream_gen is state.stream_gen
    assert item.extra["library_stream"] is state.extra["library_stream"]
    assert [t async for t in item.stream_gen] == ["Hel", "lo"]
    assert [n async for n in item.extra["library_stream"]] == [2, 1]


def test_library_async_iterators_deep_copy_to_themselves():
    stream = _bridge.countdown(1)
    assert copy.deepcopy(stream) is stream
    assert copy.deepcopy({"s": stream})["s"] is stream
