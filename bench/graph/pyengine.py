"""The graph engine written in plain Python, as the benchmark's reference peer.

It has the library's semantics and takes the library's shortcuts, so both do the same work per node:

- a run id (uuid.uuid4()) and time.monotonic() readings are taken, and event records are built and
  emitted, only when the graph has a bus (the library does the same);
- a function node's function is called directly instead of through the node's `run`;
- the bus, the store and the internal steps (successor, checkpoint load and save) are used inline when
  they are exactly this module's own classes; the bus's `emit` is still a coroutine that is awaited;
- the successor is looked up among conditional edges first, then among plain edges (this engine has no
  conditional edges: the map stays empty, but the lookup is made);
- the stored state of a thread is read only when the run is given no state (state None), as the
  library does; the final state is stored after every completed run with a store and a thread id.

Events are frozen dataclasses built by keyword; the bus walks the live handler list of the event's exact
class and awaits a handler's result only when it is a coroutine.
"""

import dataclasses
import inspect
import time
import uuid
from collections import defaultdict

START = "__start__"
END = "__end__"


class GraphRecursionError(Exception):
    pass


@dataclasses.dataclass(frozen=True)
class Ok:
    value: object


@dataclasses.dataclass(frozen=True)
class Err:
    error: object


@dataclasses.dataclass(frozen=True)
class NodeStarted:
    node_name: str
    run_id: str


@dataclasses.dataclass(frozen=True)
class NodeCompleted:
    node_name: str
    run_id: str
    duration_ms: float


@dataclasses.dataclass(frozen=True)
class GraphCompleted:
    run_id: str
    steps: int
    duration_ms: float


@dataclasses.dataclass(frozen=True)
class CheckpointSaveFailedWarning:
    thread_id: str
    reason: str


class EventBus:
    """Pub/sub by exact event class; the walk reads the live list, so changes during an emit count."""

    def __init__(self):
        self._handlers = defaultdict(list)

    def subscribe(self, event_type, handler):
        self._handlers[event_type].append(handler)

    def unsubscribe(self, event_type, handler):
        self._handlers[event_type].remove(handler)

    async def emit(self, event):
        handlers = self._handlers.get(type(event))
        if handlers is None:
            return
        i = 0
        while i < len(handlers):
            result = handlers[i](event)
            if inspect.iscoroutine(result):
                await result
            i += 1


class DictCheckpointer:
    """The last state of each thread in a dict."""

    def __init__(self):
        self._store = {}

    async def aget(self, thread_id):
        return self._store.get(thread_id)

    async def aput(self, thread_id, state):
        self._store[thread_id] = state

    async def adelete(self, thread_id):
        self._store.pop(thread_id, None)


class FunctionNode:
    def __init__(self, fn, name):
        self._fn = fn
        self.__name__ = name

    async def run(self, state):
        return await self._fn(state)


def node(fn):
    return FunctionNode(fn, fn.__name__)


class CompiledGraph:
    def __init__(self, nodes, edges, checkpointer=None, max_steps=50, event_bus=None):
        self._nodes = dict(nodes)
        self._normal = {src: dst for src, dst in edges}
        self._conditional = {}
        self._checkpointer = checkpointer
        self._max_steps = max_steps
        self._event_bus = event_bus

    async def ainvoke(self, state, *, thread_id=None):
        nodes, normal, conditional, max_steps = self._nodes, self._normal, self._conditional, self._max_steps
        bus, store = self._event_bus, self._checkpointer
        events = bus is not None
        if events:
            run_id = str(uuid.uuid4())
            t0 = time.monotonic()
        if store is not None and thread_id is not None and state is None:
            if type(store) is DictCheckpointer:
                prior = store._store.get(thread_id)
            else:
                prior = await store.aget(thread_id)
            if prior is not None:
                state = prior
        current = normal.get(START)
        steps = 0
        try:
            while current is not None and current != END:
                if steps >= max_steps:
                    raise GraphRecursionError(
                        f"Graph exceeded max_steps={max_steps}. Increase max_steps or fix a runaway cycle.")
                n = nodes[current]
                if events:
                    await bus.emit(NodeStarted(node_name=current, run_id=run_id))
                    t_node = time.monotonic()
                if type(n) is FunctionNode:
                    state = await n._fn(state)
                else:
                    state = await n.run(state)
                if events:
                    await bus.emit(NodeCompleted(node_name=current, run_id=run_id,
                                                 duration_ms=(time.monotonic() - t_node) * 1000))
                steps += 1
                if current in conditional:
                    raise NotImplementedError("conditional edges")
                current = normal.get(current)
                if current == END:
                    current = None
        except Exception as e:
            return Err(e)
        if events:
            await bus.emit(GraphCompleted(run_id=run_id, steps=steps, duration_ms=(time.monotonic() - t0) * 1000))
        if store is not None and thread_id is not None:
            try:
                if type(store) is DictCheckpointer:
                    store._store[thread_id] = state
                else:
                    await store.aput(thread_id, state)
            except Exception as e:
                if events:
                    await bus.emit(CheckpointSaveFailedWarning(thread_id=thread_id, reason=str(e)))
        return Ok(state)
