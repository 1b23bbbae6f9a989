"""LangSmithTracer: a real langsmith client, attached to the bus of a real compiled graph."""

import pytest

from sorvex.application.graph import END, START, GraphBuilder
from sorvex.infrastructure.tracing import LangSmithTracer
from sorvex.shared.events import (
    ConditionalRouteSelected,
    GraphCompleted,
    NodeCompleted,
    NodeStarted,
    PipelineEventBus,
)
from sorvex.shared.result import Ok

from ..contract_kit import check_credential_stays_private


@pytest.fixture
def hub(fake_server, monkeypatch):
    monkeypatch.setenv("LANGSMITH_ENDPOINT", fake_server.url)
    monkeypatch.setenv("LANGSMITH_TRACING", "false")
    monkeypatch.setenv("LANGSMITH_API_KEY", "ls-from-env")
    return fake_server


class Counter:
    """Wraps the tracer's handlers to count their runs per event class; the handler still does the work."""

    def __init__(self, tracer):
        self.calls = []
        for name in ("_on_node_started", "_on_node_completed", "_on_graph_completed"):
            original = getattr(tracer, name)

            async def counted(event, original=original):
                self.calls.append(type(event).__name__)
                assert await original(event) is None

            setattr(tracer, name, counted)


class Visit:
    async def run(self, state):
        state.append(len(state))
        return state


def graph(bus):
    return (
        GraphBuilder()
        .add_node("a", Visit())
        .add_node("b", Visit())
        .add_edge(START, "a")
        .add_conditional_edges("a", lambda state: "b", {"b": "b"})
        .add_edge("b", END)
        .compile(event_bus=bus)
    )


def test_construction(hub):
    import langsmith

    tracer = LangSmithTracer()
    assert tracer._project == "sorvex" and isinstance(tracer._client, langsmith.Client)
    assert LangSmithTracer("mine", "ls-key")._project == "mine"
    assert LangSmithTracer.__module__ == "sorvex.infrastructure.tracing.langsmith_tracer"


def test_the_key_stays_private(hub):
    check_credential_stays_private(lambda key: LangSmithTracer(api_key=key))


@pytest.mark.asyncio
async def test_attached_handlers_run_for_three_events_and_send_nothing(hub):
    bus = PipelineEventBus()
    tracer = LangSmithTracer(api_key="ls-key")
    counter = Counter(tracer)
    tracer.attach(bus)
    assert await graph(bus).ainvoke([]) == Ok([0, 1])
    assert counter.calls == ["NodeStarted", "NodeCompleted", "NodeStarted", "NodeCompleted", "GraphCompleted"]
    assert not [r for r in hub.requests if r.path != "/info"]  # nothing reaches the tracing service
    assert ConditionalRouteSelected not in bus._handlers or not bus._handlers[ConditionalRouteSelected]


@pytest.mark.asyncio
async def test_attach_twice_and_to_two_buses(hub):
    first, second = PipelineEventBus(), PipelineEventBus()
    tracer = LangSmithTracer()
    counter = Counter(tracer)
    tracer.attach(first)
    tracer.attach(first)
    tracer.attach(second)
    await graph(first).ainvoke([])
    assert counter.calls.count("GraphCompleted") == 2 and counter.calls.count("NodeStarted") == 4
    await graph(second).ainvoke([])
    assert counter.calls.count("GraphCompleted") == 3


@pytest.mark.asyncio
async def test_the_handlers_complete_at_once(hub):
    tracer = LangSmithTracer()
    for handler, event in [
        (tracer._on_node_started, NodeStarted("n", "r")),
        (tracer._on_node_completed, NodeCompleted("n", "r", 1.0)),
        (tracer._on_graph_completed, GraphCompleted("r", 1, 1.0)),
    ]:
        assert await handler(event) is None


def test_the_package_is_left_to_the_caller(run_python):
    out = run_python(
        """
        import sys, sorvex
        print([n for n in sys.modules if n.startswith("sorvex.infrastructure.tracing")], "langsmith" in sys.modules)
        import sorvex.infrastructure.tracing as tracing
        print(tracing.__all__, "langsmith" in sys.modules)
        """
    )
    assert out.splitlines() == ["[] False", "['LangSmithTracer'] False"]
