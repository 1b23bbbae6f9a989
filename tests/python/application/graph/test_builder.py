"""GraphBuilder: recording nodes and edges, reserved names, compile and the graph package's names."""

import pytest

import sorvex.application.graph as graph_pkg
from sorvex.application.graph import END, START, CompiledGraph, Edge, GraphBuilder
from sorvex.application.graph.builder import GraphBuilder as BuilderFromModule
from sorvex.shared.errors import GraphConfigError
from sorvex.shared.events import PipelineEventBus
from sorvex.shared.result import Ok

from .kit import Store, Visit


def test_package_exports_the_engine_names_in_order():
    assert graph_pkg.__all__ == [
        "GraphBuilder",
        "CompiledGraph",
        "overwrite",
        "append",
        "extend",
        "merge_dict",
        "add_messages",
        "Edge",
        "ConditionalEdge",
        "node",
        "START",
        "END",
        "RAGState",
        "IndexingContext",
        "merge_state",
    ]
    assert graph_pkg.GraphBuilder is BuilderFromModule


def test_documentation_text():
    assert GraphBuilder.__doc__ == (
        "Assembles a state graph from nodes and edges.\n"
        "SRP: graph construction + compile-time validation. Does NOT execute.\n"
        "Pattern: Builder. Call .compile() to get a runnable CompiledGraph."
    )


def test_new_builders_start_empty_and_independent():
    first, second = GraphBuilder(), GraphBuilder()
    first.add_node("a", Visit("a")).add_edge(START, "a")
    assert (second._nodes, second._edges, second._conditional_edges) == ({}, [], [])


def test_adding_a_name_again_replaces_the_node_at_its_first_position():
    first, second = Visit("first"), Visit("second")
    builder = GraphBuilder().add_node("retrieve", first).add_node("grade", Visit("grade"))
    assert builder.add_node("retrieve", second) is builder
    assert list(builder._nodes) == ["retrieve", "grade"]
    assert builder._nodes["retrieve"] is second


@pytest.mark.parametrize("name", [START, END])
def test_reserved_names_are_rejected_at_once(name):
    builder = GraphBuilder().add_node("a", Visit("a"))
    with pytest.raises(GraphConfigError) as info:
        builder.add_node(name, Visit("x"))
    assert info.value.args == (f"'{name}' is reserved and cannot be used as a node name.",)
    assert list(builder._nodes) == ["a"]


def test_an_unhashable_name_fails_with_the_type_error_of_the_map():
    with pytest.raises(TypeError):
        GraphBuilder().add_node(["a"], Visit("a"))


def test_edges_are_recorded_unchecked_in_call_order():
    router = object()
    mapping = {"yes": "b"}
    builder = GraphBuilder()
    assert builder.add_edge("nowhere", "b") is builder
    assert builder.add_conditional_edges("a", router, mapping) is builder
    assert builder._edges == [Edge(src="nowhere", dst="b")]
    (conditional,) = builder._conditional_edges
    assert (conditional.src, conditional.router, conditional.mapping) == ("a", router, mapping)
    assert conditional.router is router and conditional.mapping is mapping


def test_entry_and_finish_points_go_through_add_edge():
    class Recording(GraphBuilder):
        def __init__(self):
            super().__init__()
            self.added = []

        def add_edge(self, src, dst):
            self.added.append((src, dst))
            return super().add_edge(src, dst)

    builder = Recording()
    assert builder.set_entry_point("a") is builder
    assert builder.set_finish_point("a") is builder
    assert builder.added == [(START, "a"), ("a", END)]
    assert builder._edges == [Edge(src="__start__", dst="a"), Edge(src="a", dst="__end__")]


def test_compile_defaults_and_arguments():
    builder = GraphBuilder().add_node("a", Visit("a")).set_entry_point("a")
    plain = builder.compile()
    assert type(plain) is CompiledGraph
    assert (plain._checkpointer, plain._max_steps, plain._event_bus) == (None, 50, None)

    store, bus = Store(), PipelineEventBus()
    custom = builder.compile(store, 7, bus)
    assert custom._checkpointer is store and custom._max_steps == 7 and custom._event_bus is bus
    by_keyword = builder.compile(checkpointer=store, max_steps=3, event_bus=bus)
    assert by_keyword._max_steps == 3


@pytest.mark.asyncio
async def test_each_compile_takes_the_builder_content_of_that_moment():
    builder = GraphBuilder().add_node("a", Visit("a")).add_edge(START, "a").add_edge("a", END)
    before = builder.compile()
    builder.add_node("a", Visit("replaced")).add_node("b", Visit("b")).add_edge("a", "b")
    after = builder.compile()

    assert before is not after
    assert list(before._nodes) == ["a"] and before._nodes is not builder._nodes
    assert await before.ainvoke([]) == Ok(["a"])
    assert await after.ainvoke([]) == Ok(["replaced", "b"])


@pytest.mark.asyncio
async def test_the_mapping_stays_shared_with_compiled_graphs():
    mapping = {"go": "a", "other": "b"}
    builder = (
        GraphBuilder()
        .add_node("a", Visit("a"))
        .add_node("b", Visit("b"))
        .add_conditional_edges(START, lambda state: "go", mapping)
        .add_edge("a", END)
        .add_edge("b", END)
    )
    compiled = builder.compile()
    mapping["go"] = "b"
    assert await compiled.ainvoke([]) == Ok(["b"])


def test_a_failed_compile_leaves_the_builder_ready_to_fix_and_compile_again():
    builder = GraphBuilder().add_node("a", Visit("a"))
    with pytest.raises(GraphConfigError, match="no entry point"):
        builder.compile()
    with pytest.raises(GraphConfigError, match="max_steps"):
        builder.compile(max_steps=0)
    assert list(builder._nodes) == ["a"] and builder._edges == []
    assert isinstance(builder.set_entry_point("a").compile(), CompiledGraph)
