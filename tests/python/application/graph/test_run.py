"""CompiledGraph.ainvoke: traversal, events, the step limit, checkpoints, failures as values or raised."""

import asyncio
import uuid

import pytest

from sorvex.application.graph import END, START, CompiledGraph, ConditionalEdge, Edge, GraphBuilder, node
from sorvex.infrastructure.checkpointers import InMemoryCheckpointer
from sorvex.shared.errors import GraphRecursionError
from sorvex.shared.events import (
    CheckpointSaveFailedWarning,
    ConditionalRouteSelected,
    GraphCompleted,
    NodeCompleted,
    NodeStarted,
    PipelineEventBus,
)
from sorvex.shared.result import Err, Ok

from .kit import Fail, Recorder, Store, Visit, chain


def test_documentation_text():
    assert CompiledGraph.__doc__ == (
        "Executes a compiled state graph.\n"
        "SRP: traversal + node invocation only. Does NOT build the graph or own infra.\n"
        "Cycles are bounded by max_steps. Pattern: Template Method (traverse skeleton)."
    )


@pytest.mark.asyncio
async def test_retrieve_grade_generate_events_in_order():
    recorder = Recorder()
    graph = (
        GraphBuilder()
        .add_node("retrieve", Visit("retrieve"))
        .add_node("grade", Visit("grade"))
        .add_node("generate", Visit("generate"))
        .add_node("rewrite", Visit("rewrite"))
        .add_edge(START, "retrieve")
        .add_edge("retrieve", "grade")
        .add_conditional_edges("grade", lambda state: "generate", {"rewrite": "rewrite", "generate": "generate"})
        .add_edge("rewrite", "retrieve")
        .add_edge("generate", END)
        .compile(event_bus=recorder.bus)
    )
    state = []
    result = await graph.ainvoke(state)

    assert result == Ok(["retrieve", "grade", "generate"]) and result.value is state
    assert recorder.trail() == [
        ("started", "retrieve"),
        ("completed", "retrieve"),
        ("started", "grade"),
        ("completed", "grade"),
        ("routed", "grade", "generate"),
        ("started", "generate"),
        ("completed", "generate"),
        ("graph completed", 3),
    ]
    run_ids = {event.run_id for event in recorder.events}
    assert len(run_ids) == 1
    (run_id,) = run_ids
    assert str(uuid.UUID(run_id)) == run_id and uuid.UUID(run_id).version == 4
    timed = [e for e in recorder.events if isinstance(e, (NodeCompleted, GraphCompleted))]
    assert all(type(e.duration_ms) is float and e.duration_ms >= 0 for e in timed)


@pytest.mark.asyncio
async def test_handlers_that_join_or_leave_during_a_run_count_from_the_next_event():
    bus = PipelineEventBus()
    seen = []

    def on_completed(event):
        seen.append(("completed", event.node_name))
        if event.node_name == "b":
            bus.unsubscribe(NodeCompleted, on_completed)  # leaves an empty list behind

    def on_started(event):
        seen.append(("started", event.node_name))
        if event.node_name == "b":
            bus.subscribe(NodeCompleted, on_completed)
            bus.subscribe(GraphCompleted, lambda e: seen.append(("graph", e.steps)))

    bus.subscribe(NodeStarted, on_started)
    await chain(["a", "b", "c"], event_bus=bus).ainvoke([])
    assert seen == [("started", "a"), ("started", "b"), ("completed", "b"), ("started", "c"), ("graph", 3)]


@pytest.mark.asyncio
@pytest.mark.parametrize("stream", [False, True], ids=["ainvoke", "astream"])
async def test_a_handlers_coroutine_finishes_before_the_next_handler_and_the_node(stream):
    # Plain handlers around a coroutine one: the coroutine suspends, and the walk (and the run) waits for it.
    bus = PipelineEventBus()
    state = []

    def plain(tag):
        return lambda event: state.append(f"{tag} {type(event).__name__} {getattr(event, 'node_name', '')}".rstrip())

    async def suspending(event):
        await asyncio.sleep(0)
        state.append(f"async {type(event).__name__}")

    for cls in (NodeStarted, GraphCompleted):
        for handler in (plain("first"), suspending, plain("last")):
            bus.subscribe(cls, handler)
    graph = chain(["a", "b"], event_bus=bus)
    if stream:
        async for _ in graph.astream(state):
            pass
    else:
        assert (await graph.ainvoke(state)).value is state
    expected = [
        "first NodeStarted a", "async NodeStarted", "last NodeStarted a", "a",
        "first NodeStarted b", "async NodeStarted", "last NodeStarted b", "b",
    ]
    if not stream:  # astream announces no GraphCompleted
        expected += ["first GraphCompleted", "async GraphCompleted", "last GraphCompleted"]
    assert state == expected


@pytest.mark.asyncio
async def test_each_run_has_its_own_run_id():
    recorder = Recorder()
    graph = chain(["a"], event_bus=recorder.bus)
    await graph.ainvoke([])
    await graph.ainvoke([])
    assert len({e.run_id for e in recorder.events}) == 2


@pytest.mark.asyncio
async def test_entry_straight_to_end_runs_no_node():
    recorder, store = Recorder(), Store()
    graph = GraphBuilder().add_edge(START, END).compile(checkpointer=store, event_bus=recorder.bus)
    state = ["untouched"]
    result = await graph.ainvoke(state, thread_id="t")
    assert result.value is state
    assert recorder.trail() == [("graph completed", 0)]
    assert store.data == {"t": state}


@pytest.mark.asyncio
async def test_a_graph_without_nodes_ends_at_once():
    graph = GraphBuilder().compile()
    assert await graph.ainvoke("state") == Ok("state")
    with pytest.raises(TypeError):
        graph.ainvoke("state", "thread")  # the thread id is keyword-only


@pytest.mark.asyncio
@pytest.mark.parametrize(
    ("names", "limit", "visited", "completed"),
    [(["a", "b"], 2, ["a", "b"], True), (["a", "b", "c"], 2, ["a", "b"], False)],
)
async def test_step_limit(names, limit, visited, completed):
    recorder, store = Recorder(), Store()
    state = []
    result = await chain(names, max_steps=limit, checkpointer=store, event_bus=recorder.bus).ainvoke(
        state, thread_id="t"
    )
    assert state == visited
    steps = [("started", n) for n in visited]
    assert [e for e in recorder.trail() if e[0] == "started"] == steps
    if completed:
        assert result == Ok(visited)
        assert recorder.trail()[-1] == ("graph completed", 2)
    else:
        assert isinstance(result, Err) and type(result.error) is GraphRecursionError
        assert result.error.args == ("Graph exceeded max_steps=2. Increase max_steps or fix a runaway cycle.",)
        assert recorder.trail()[-1] == ("completed", "b")
        assert store.data == {}


@pytest.mark.asyncio
async def test_a_cycle_is_stopped_by_the_limit():
    graph = (
        GraphBuilder()
        .add_node("a", Visit("a"))
        .add_node("b", Visit("b"))
        .add_edge(START, "a")
        .add_edge("a", "b")
        .add_edge("b", "a")
        .compile(max_steps=5)
    )
    state = []
    result = await graph.ainvoke(state)
    assert isinstance(result.error, GraphRecursionError)
    assert state == ["a", "b", "a", "b", "a"]


def graph_of(edges, conditional=(), names=("a", "b", "c"), **compile_args):
    return CompiledGraph(
        nodes={name: Visit(name) for name in names},
        edges=[Edge(src, dst) for src, dst in edges],
        conditional_edges=[ConditionalEdge(src, router, mapping) for src, router, mapping in conditional],
        checkpointer=compile_args.get("checkpointer"),
        max_steps=compile_args.get("max_steps", 50),
        event_bus=compile_args.get("event_bus"),
    )


ALWAYS_B = (lambda state: "go", {"go": "b"})

SUCCESSORS = {
    "last plain edge wins": ([(START, "a"), ("a", "b"), ("a", "c")], [], ["a", "c"]),
    "conditional beats plain": ([(START, "a"), ("a", "c"), ("b", END)], [("a", *ALWAYS_B)], ["a", "b"]),
    "last conditional wins": (
        [(START, "a")],
        [("a", lambda s: "go", {"go": "c"}), ("a", *ALWAYS_B)],
        ["a", "b"],
    ),
    "no outgoing edge ends the run": ([(START, "a")], [], ["a"]),
    "mapping gives END": ([(START, "a")], [("a", lambda s: "stop", {"stop": END})], ["a"]),
    "entry chosen by a router": ([], [(START, *ALWAYS_B)], ["b"]),
    "entry router picks END": ([], [(START, lambda s: "stop", {"stop": END})], []),
    "plain entry beats conditional entry": ([(START, "c")], [(START, *ALWAYS_B)], ["c"]),
}


@pytest.mark.asyncio
@pytest.mark.parametrize(("edges", "conditional", "visited"), list(SUCCESSORS.values()), ids=list(SUCCESSORS))
async def test_successor_choice(edges, conditional, visited):
    assert await graph_of(edges, conditional).ainvoke([]) == Ok(visited)


@pytest.mark.asyncio
async def test_route_to_end_is_reported_and_the_entry_route_is_not():
    recorder = Recorder()
    graph = graph_of([], [(START, *ALWAYS_B), ("b", lambda s: "stop", {"stop": END})], event_bus=recorder.bus)
    assert await graph.ainvoke([]) == Ok(["b"])
    assert recorder.trail() == [
        ("started", "b"),
        ("completed", "b"),
        ("routed", "b", "__end__"),
        ("graph completed", 1),
    ]


@pytest.mark.asyncio
async def test_the_object_a_node_returns_becomes_the_state():
    replacement = {"fresh": True}

    @node
    async def swap(state):
        return replacement

    @node
    async def mark(state):
        state["seen"] = True
        return state

    store = Store()
    graph = (
        GraphBuilder()
        .add_node("swap", swap)
        .add_node("mark", mark)
        .add_edge(START, "swap")
        .add_edge("swap", "mark")
        .compile(checkpointer=store)
    )
    result = await graph.ainvoke({"old": True}, thread_id="t")
    assert result.value is replacement and store.data["t"] is replacement
    assert replacement == {"fresh": True, "seen": True}


# Which state runs for a thread: the state passed in always runs; the stored one only on an explicit
# resume (None passed as the state).
CHECKPOINTS = {
    "stored and passed: passed runs": (True, True, ["passed", "a"]),
    "stored and None: stored runs": (True, False, ["stored", "a"]),
    "nothing stored and None: starts from None": (False, False, None),
}


@pytest.mark.asyncio
@pytest.mark.parametrize(("has_stored", "passes_state", "final"), list(CHECKPOINTS.values()), ids=list(CHECKPOINTS))
async def test_which_state_a_thread_run_starts_from(has_stored, passes_state, final):
    @node
    async def a(state):
        if state is not None:
            state.append("a")
        return state

    stored = ["stored"]
    store = Store({"t": stored} if has_stored else {})
    graph = GraphBuilder().add_node("a", a).set_entry_point("a").compile(checkpointer=store)
    result = await graph.ainvoke(["passed"] if passes_state else None, thread_id="t")
    assert result == Ok(final)
    assert store.data["t"] == final
    if passes_state:
        assert stored == ["stored"]


@pytest.mark.asyncio
@pytest.mark.parametrize(("with_store", "thread_id"), [(True, None), (False, "t")])
async def test_without_thread_id_or_store_nothing_is_loaded_or_stored(with_store, thread_id):
    store = Store({"t": ["stored"]})
    graph = chain(["a"], checkpointer=store if with_store else None)
    assert await graph.ainvoke([], thread_id=thread_id) == Ok(["a"])
    assert store.calls == []


@pytest.mark.asyncio
async def test_in_memory_store_keeps_the_final_state_object():
    store = InMemoryCheckpointer()
    graph = chain(["a"], checkpointer=store)
    first = await graph.ainvoke([], thread_id="t")
    assert await store.aget("t") is first.value
    resumed = await graph.ainvoke(None, thread_id="t")
    assert resumed.value is first.value == ["a", "a"]


def _set_store(graph, store):
    graph._checkpointer = store


def _store_through_vars(graph, store):
    vars(graph)["_checkpointer"] = store


def _store_after_delete(graph, store):
    del graph._checkpointer
    graph._checkpointer = store


def _store_through_update(graph, store):
    graph.__dict__.update(_checkpointer=store)


def _new_instance_dict(graph, store):
    graph.__dict__ = {**graph.__dict__, "_checkpointer": store}


def _store_through_object_setattr(graph, store):
    object.__setattr__(graph, "_checkpointer", store)


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "change",
    [_set_store, _store_through_vars, _store_after_delete, _store_through_update, _new_instance_dict,
     _store_through_object_setattr],
)
async def test_a_field_changed_between_runs_is_read_by_the_next_run(change):
    stores = [InMemoryCheckpointer(), InMemoryCheckpointer()]
    graph = chain(["a"], checkpointer=stores[0])
    # Each change follows two runs (the second reads the fields the first one read), often enough for the
    # interpreter to specialize the change's own code.
    for turn in range(1, 12):
        for _ in range(2):
            await graph.ainvoke([], thread_id="t")
        store = stores[turn % 2]
        change(graph, store)
        saved = await graph.ainvoke([], thread_id="t")
        assert await store.aget("t") is saved.value
    graph._max_steps = 0
    assert isinstance(await graph.ainvoke([]), Err)


@pytest.mark.asyncio
async def test_without_a_bus_a_failing_store_write_leaves_no_trace():
    state = []
    result = await chain(["a"], checkpointer=Store(put_error=OSError("disk full"))).ainvoke(state, thread_id="t")
    assert result == Ok(["a"]) and result.value is state


BOOM = RuntimeError("boom")
STORE_DOWN = OSError("store down")


def failing_router(state):
    raise BOOM


OK = {"ok": Visit("ok")}
ENTRY = [(START, "ok")]
ROUTED = [("ok", lambda s: "x", {"x": END})]
OK_TRAIL = [("started", "ok"), ("completed", "ok")]
ROUTED_TRAIL = OK_TRAIL + [("routed", "ok", END)]
COMPLETED_TRAIL = ROUTED_TRAIL + [("graph completed", 1)]
SAVE_FAILED = ("save failed", "t", "store down")
MISSING_KEY = "Router returned key 'x' but mapping only has: ['y']"

# Outcome "err": Err holding the very exception; "raised": raised to the caller; "ok": Ok all the same.
FAILURES = {
    # case: (nodes, edges, conditional edges, failing handler, failing store call, outcome, error, events)
    "aget failure": (OK, ENTRY, ROUTED, None, "aget", "raised", STORE_DOWN, []),
    "entry router fails": (OK, [], [(START, failing_router, {"x": "ok"})], None, None, "raised", BOOM, []),
    "entry key not in mapping": (OK, [], [(START, lambda s: "x", {"y": "ok"})], None, None, "raised", MISSING_KEY, []),
    "node fails": (
        {"ok": Visit("ok"), "bad": Fail(BOOM)},
        ENTRY + [("ok", "bad")],
        [],
        None,
        None,
        "err",
        BOOM,
        OK_TRAIL + [("started", "bad")],
    ),
    "router fails after a node": (OK, ENTRY, [("ok", failing_router, {"x": END})], None, None, "err", BOOM, OK_TRAIL),
    "key not in mapping": (OK, ENTRY, [("ok", lambda s: "x", {"y": END})], None, None, "err", MISSING_KEY, OK_TRAIL),
    "name not in the node map": (OK, ENTRY + [("ok", "ghost")], [], None, None, "err", "ghost", OK_TRAIL),
    "NodeStarted handler fails": (OK, ENTRY, ROUTED, NodeStarted, None, "err", BOOM, OK_TRAIL[:1]),
    "NodeCompleted handler fails": (OK, ENTRY, ROUTED, NodeCompleted, None, "err", BOOM, OK_TRAIL),
    "route handler fails": (OK, ENTRY, ROUTED, ConditionalRouteSelected, None, "err", BOOM, ROUTED_TRAIL),
    "GraphCompleted handler fails": (OK, ENTRY, ROUTED, GraphCompleted, None, "raised", BOOM, COMPLETED_TRAIL),
    "aput failure": (OK, ENTRY, ROUTED, None, "aput", "ok", None, COMPLETED_TRAIL + [SAVE_FAILED]),
    "save warning handler fails": (
        OK,
        ENTRY,
        ROUTED,
        CheckpointSaveFailedWarning,
        "aput",
        "raised",
        BOOM,
        COMPLETED_TRAIL + [SAVE_FAILED],
    ),
}


@pytest.mark.asyncio
@pytest.mark.parametrize(
    ("nodes", "edges", "conditional", "failing_handler", "store_failure", "outcome", "expected", "trail"),
    list(FAILURES.values()),
    ids=list(FAILURES),
)
async def test_failures(nodes, edges, conditional, failing_handler, store_failure, outcome, expected, trail):
    store = Store(
        stored={"t": ["before"]},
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
    state = None if store_failure == "aget" else []  # the store is read on an explicit resume only

    if outcome == "raised":
        with pytest.raises(BaseException) as info:
            await graph.ainvoke(state, thread_id="t")
        error = info.value
    else:
        result = await graph.ainvoke(state, thread_id="t")
        assert isinstance(result, Ok if outcome == "ok" else Err)
        error = result.error if outcome == "err" else None
        if outcome == "ok":
            assert result.value is state

    if isinstance(expected, str):  # a missing-key error with this message
        assert type(error) is KeyError and error.args == (expected,)
    else:
        assert error is expected
    assert recorder.trail() == trail
    assert store.data == {"t": ["before"]}
    if failing_handler not in (None, CheckpointSaveFailedWarning) or outcome == "err":
        assert ("aput", "t") not in store.calls


class Abort(BaseException):
    """Outside the ordinary exception family, like an interrupt."""


@pytest.mark.asyncio
async def test_failures_outside_the_ordinary_family_pass_through():
    problem = Abort()
    store = Store()
    graph = GraphBuilder().add_node("a", Fail(problem)).set_entry_point("a").compile(checkpointer=store)
    with pytest.raises(Abort) as info:
        await graph.ainvoke([], thread_id="t")
    assert info.value is problem and store.data == {}


@pytest.mark.asyncio
async def test_cancelling_during_a_node_propagates_and_stores_nothing():
    entered, released = asyncio.Event(), []

    @node
    async def slow(state):
        entered.set()
        try:
            await asyncio.Event().wait()
        finally:
            released.append(True)
        return state

    recorder, store = Recorder(), Store()
    graph = GraphBuilder().add_node("slow", slow).set_entry_point("slow").compile(
        checkpointer=store, event_bus=recorder.bus
    )
    task = asyncio.ensure_future(graph.ainvoke([], thread_id="t"))
    await entered.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert released == [True]
    assert store.data == {} and ("aput", "t") not in store.calls
    assert recorder.trail() == [("started", "slow")]


@pytest.mark.asyncio
async def test_two_concurrent_runs_on_one_graph_keep_their_own_data():
    arrived = []
    both_inside = asyncio.Event()

    @node
    async def meet(state):
        arrived.append(state[0])
        if len(arrived) == 2:
            both_inside.set()
        await both_inside.wait()
        state.append("met")
        return state

    recorder, store = Recorder(), InMemoryCheckpointer()
    graph = (
        GraphBuilder()
        .add_node("meet", meet)
        .add_node("b", Visit("b"))
        .add_edge(START, "meet")
        .add_edge("meet", "b")
        .compile(checkpointer=store, event_bus=recorder.bus)
    )
    one, two = ["one"], ["two"]
    both = asyncio.gather(graph.ainvoke(one, thread_id="1"), graph.ainvoke(two, thread_id="2"))
    results = await asyncio.wait_for(both, 30)  # a guard: runs that could not interleave would wait forever

    assert results == [Ok(["one", "met", "b"]), Ok(["two", "met", "b"])]
    assert results[0].value is one and results[1].value is two
    assert store._store == {"1": one, "2": two}
    by_run = {}
    for event in recorder.events:
        by_run.setdefault(event.run_id, []).append(event)
    assert len(by_run) == 2
    assert all(type(events[-1]) is GraphCompleted and events[-1].steps == 2 for events in by_run.values())


class Traced(CompiledGraph):
    """Overrides every internal step; all of them take part in a run."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.log = []

    async def _emit(self, event):
        self.log.append(type(event).__name__)
        await super()._emit(event)

    async def _next(self, current, state, run_id):
        self.log.append(("next", current))
        return "b" if current == "a" else await super()._next(current, state, run_id)

    async def _load_checkpoint(self, state, thread_id):
        self.log.append(("load", thread_id))
        return ["loaded"]

    async def _save_checkpoint(self, state, thread_id):
        self.log.append(("save", thread_id, list(state)))


@pytest.mark.asyncio
async def test_subclass_steps_take_part_in_the_run():
    graph = Traced(
        nodes={"a": Visit("a"), "b": Visit("b")},
        edges=[Edge(START, "a"), Edge("a", END)],
        conditional_edges=[],
        checkpointer=None,
        max_steps=50,
        event_bus=None,
    )
    assert await graph.ainvoke(["ignored"], thread_id="t") == Ok(["loaded", "a", "b"])
    assert graph.log == [
        ("load", "t"),
        "NodeStarted",
        "NodeCompleted",
        ("next", "a"),
        "NodeStarted",
        "NodeCompleted",
        ("next", "b"),
        "GraphCompleted",
        ("save", "t", ["loaded", "a", "b"]),
    ]


@pytest.mark.asyncio
async def test_a_subclass_emit_sees_events_without_a_bus():
    seen = []

    class Watching(CompiledGraph):
        async def _emit(self, event):
            seen.append(event)

    graph = Watching(
        nodes={"a": Visit("a")},
        edges=[],
        conditional_edges=[
            ConditionalEdge("a", lambda s: "done", {"done": END}),
            ConditionalEdge(START, lambda s: "a", {"a": "a"}),
        ],
        checkpointer=Store(put_error=OSError("no")),
        max_steps=50,
        event_bus=None,
    )
    assert await graph.ainvoke([], thread_id="t") == Ok(["a"])
    assert [type(e).__name__ for e in seen] == [
        "NodeStarted",
        "NodeCompleted",
        "ConditionalRouteSelected",
        "GraphCompleted",
        "CheckpointSaveFailedWarning",
    ]
    assert len({e.run_id for e in seen if hasattr(e, "run_id")}) == 1
    assert seen[-1] == CheckpointSaveFailedWarning(thread_id="t", reason="no")
