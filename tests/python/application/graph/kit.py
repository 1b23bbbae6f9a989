"""Small graph parts shared by the engine tests: nodes over a list state, a store that records its calls,
and a bus recorder that keeps a short trail of the run's events."""

import asyncio

from sorvex.application.graph import END, START, GraphBuilder
from sorvex.domain.interfaces.graph import BaseNode
from sorvex.shared.events import (
    CheckpointSaveFailedWarning,
    ConditionalRouteSelected,
    GraphCompleted,
    NodeCompleted,
    NodeStarted,
    PipelineEventBus,
)


class Visit(BaseNode):
    """Appends its name to the state (a list) and hands the same list on, after one suspension."""

    def __init__(self, name):
        self.name = name

    async def run(self, state):
        await asyncio.sleep(0)
        state.append(self.name)
        return state


class Fail(BaseNode):
    def __init__(self, error):
        self.error = error

    async def run(self, state):
        raise self.error


class Store:
    """A checkpoint store over a dict that records its calls and can be told to fail."""

    def __init__(self, stored=None, get_error=None, put_error=None):
        self.data = dict(stored or {})
        self.calls = []
        self.get_error = get_error
        self.put_error = put_error

    async def aget(self, thread_id):
        self.calls.append(("aget", thread_id))
        if self.get_error is not None:
            raise self.get_error
        return self.data.get(thread_id)

    async def aput(self, thread_id, state):
        self.calls.append(("aput", thread_id))
        if self.put_error is not None:
            raise self.put_error
        self.data[thread_id] = state

    async def adelete(self, thread_id):
        self.calls.append(("adelete", thread_id))
        self.data.pop(thread_id, None)


def short(event):
    """A compact form of a graph event, without the run id and clock values."""
    if isinstance(event, NodeStarted):
        return ("started", event.node_name)
    if isinstance(event, NodeCompleted):
        return ("completed", event.node_name)
    if isinstance(event, ConditionalRouteSelected):
        return ("routed", event.src, event.selected)
    if isinstance(event, GraphCompleted):
        return ("graph completed", event.steps)
    if isinstance(event, CheckpointSaveFailedWarning):
        return ("save failed", event.thread_id, event.reason)
    raise AssertionError(f"unexpected event {event!r}")


GRAPH_EVENTS = (NodeStarted, NodeCompleted, ConditionalRouteSelected, GraphCompleted, CheckpointSaveFailedWarning)


class Recorder:
    """An event bus subscribed to every graph event; `fail_on` makes the handler of one class raise."""

    def __init__(self, fail_on=None, error=None):
        self.bus = PipelineEventBus()
        self.events = []
        self.fail_on = fail_on
        self.error = error
        for cls in GRAPH_EVENTS:
            self.bus.subscribe(cls, self.handle)

    def handle(self, event):
        self.events.append(event)
        if self.fail_on is not None and isinstance(event, self.fail_on):
            raise self.error

    def trail(self):
        return [short(e) for e in self.events]


def chain(names, **compile_args):
    """START -> names... -> END, one Visit node per name."""
    builder = GraphBuilder()
    previous = START
    for name in names:
        builder.add_node(name, Visit(name)).add_edge(previous, name)
        previous = name
    return builder.add_edge(previous, END).compile(**compile_args)
