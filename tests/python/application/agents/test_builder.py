"""RAGAgentBuilder: required parts, setters, defaults, and what the built agents share."""

import pytest

from sorvex.application.agents import RAGAgent, RAGAgentBuilder
from sorvex.application.graph import END, START, GraphBuilder, node
from sorvex.domain.entities import MemoryConfig, OutputConfig, OutputMode, Query, RetrievalConfig
from sorvex.infrastructure.checkpointers import InMemoryCheckpointer
from sorvex.shared.errors import ConfigError
from sorvex.shared.events import NodeStarted, PipelineEventBus


async def answer(state):
    state.answer = "done"
    return state


def compiled(**compile_args):
    return GraphBuilder().add_node("answer", node(answer)).add_edge(START, "answer").add_edge("answer", END).compile(
        **compile_args
    )


def complete():
    return RAGAgentBuilder().name("agent").prompt("default-rag").pipeline(compiled())


@pytest.mark.parametrize(
    "builder, message",
    [
        (RAGAgentBuilder(), "RAGAgentBuilder requires a name."),
        (RAGAgentBuilder().name("a"), "RAGAgentBuilder requires a prompt name."),
        (RAGAgentBuilder().name("a").prompt("p"), "RAGAgentBuilder requires a compiled pipeline/graph."),
        (complete().name(None), "RAGAgentBuilder requires a name."),
        (complete().prompt(None), "RAGAgentBuilder requires a prompt name."),
        (complete().pipeline(None), "RAGAgentBuilder requires a compiled pipeline/graph."),
        (
            RAGAgentBuilder().name("a").prompt("p").checkpointer(InMemoryCheckpointer()).event_bus(PipelineEventBus()),
            "RAGAgentBuilder requires a compiled pipeline/graph.",
        ),
    ],
)
def test_missing_parts(builder, message):
    with pytest.raises(ConfigError) as caught:
        builder.build()
    assert str(caught.value) == message


def test_empty_texts_are_accepted_and_defaults_apply():
    agent = RAGAgentBuilder().name("").prompt("").pipeline(compiled()).build()
    assert type(agent) is RAGAgent
    cfg = agent._config
    assert (cfg.name, cfg.prompt_name, cfg.memory, cfg.stream, cfg.accept_agent_input) == ("", "", None, False, False)
    assert cfg.retrieval == RetrievalConfig(top_k=20, top_n=5, score_threshold=0.45, min_results=1)
    assert cfg.output == OutputConfig(schema=None, mode=OutputMode.OFF)


@pytest.mark.parametrize("calls, expected", [((), True), ((True,), True), ((False,), False)])
def test_stream_setter(calls, expected):
    builder = complete()
    assert builder.stream(*calls) is builder
    assert builder.build()._config.stream is expected


def test_setters_store_their_argument_and_agents_share_the_builders_objects():
    graph, retrieval, output, memory = compiled(), RetrievalConfig(top_k=3), OutputConfig(), MemoryConfig()
    builder = RAGAgentBuilder().name("a").prompt("p").pipeline(graph).retrieval(retrieval).output(output).memory(memory)
    first, second = builder.build(), builder.build()
    assert first._config is not second._config and first._config == second._config
    assert first._graph is graph and second._graph is graph
    assert first._config.retrieval is retrieval and second._config.retrieval is retrieval
    assert first._config.output is output and first._config.memory is memory


@pytest.mark.asyncio
async def test_runs_use_the_graphs_own_store_and_bus_not_the_builders():
    graph_store, builder_store = InMemoryCheckpointer(), InMemoryCheckpointer()
    builder_bus, seen = PipelineEventBus(), []
    builder_bus.subscribe(NodeStarted, seen.append)
    agent = (
        complete().pipeline(compiled(checkpointer=graph_store)).checkpointer(builder_store).event_bus(builder_bus).build()
    )
    response = await agent.ainvoke(Query(text="q"), thread_id="t")
    assert response.output == "done"
    assert list(graph_store._store) == ["t"] and builder_store._store == {} and seen == []
