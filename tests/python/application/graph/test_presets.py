"""The ready-made graph shapes: linear, corrective loop and agent loop."""

import pytest

from sorvex.application.graph import END, START, Edge, GraphBuilder
from sorvex.shared.errors import GraphConfigError
from sorvex.shared.result import Ok

from .kit import Visit


class Search(Visit):
    def __init__(self):
        super().__init__("Search")


class Calculator(Visit):
    def __init__(self):
        super().__init__("Calculator")


def edges(builder):
    return [(e.src, e.dst) for e in builder._edges]


def test_documentation_texts():
    assert GraphBuilder.linear_rag_preset.__doc__ == "Shortcut: retrieve \u2192 rerank \u2192 generate."
    assert GraphBuilder.corrective_rag_preset.__doc__ == (
        "Corrective-RAG: retrieve \u2192 grade \u2192 (rewrite loop | generate)."
    )
    assert GraphBuilder.agentic_rag_preset.__doc__ == "Agent-loop: agent \u2192 (tool_call loop | end)."


@pytest.mark.asyncio
async def test_linear_preset():
    retrieve, rerank, generate = Visit("retrieve"), Visit("rerank"), Visit("generate")
    builder = GraphBuilder()
    assert builder.linear_rag_preset(retriever=retrieve, reranker=rerank, llm=generate) is builder
    assert builder._nodes == {"retrieve": retrieve, "rerank": rerank, "generate": generate}
    assert edges(builder) == [(START, "retrieve"), ("retrieve", "rerank"), ("rerank", "generate"), ("generate", END)]
    assert builder._conditional_edges == []
    assert await builder.compile().ainvoke([]) == Ok(["retrieve", "rerank", "generate"])


@pytest.mark.asyncio
async def test_corrective_preset_loops_until_the_router_says_generate():
    answers = iter(["rewrite", "generate"])

    def router(state):
        return next(answers)

    first, second = GraphBuilder(), GraphBuilder()
    parts = [Visit(n) for n in ("retrieve", "grade", "rewrite", "generate")]
    assert first.corrective_rag_preset(*parts, router) is first
    second.corrective_rag_preset(*parts, router)

    assert list(first._nodes) == ["retrieve", "grade", "rewrite", "generate"]
    assert edges(first) == [(START, "retrieve"), ("retrieve", "grade"), ("rewrite", "retrieve"), ("generate", END)]
    (conditional,) = first._conditional_edges
    assert (conditional.src, conditional.router) == ("grade", router)
    assert conditional.mapping == {"rewrite": "rewrite", "generate": "generate"}
    assert conditional.mapping is not second._conditional_edges[0].mapping

    result = await first.compile().ainvoke([])
    assert result == Ok(["retrieve", "grade", "rewrite", "retrieve", "grade", "generate"])


@pytest.mark.asyncio
async def test_agentic_preset_with_two_tools():
    search, calculator, agent = Search(), Calculator(), Visit("agent")
    calls = iter(["Calculator", "Search", "end"])
    builder = GraphBuilder().agentic_rag_preset([search, calculator], agent, lambda state: next(calls))

    assert builder._nodes == {"agent": agent, "Search": search, "Calculator": calculator}
    assert edges(builder) == [("Search", "agent"), ("Calculator", "agent"), (START, "agent")]
    (conditional,) = builder._conditional_edges
    assert conditional.src == "agent"
    assert list(conditional.mapping.items()) == [("Search", "Search"), ("Calculator", "Calculator"), ("end", END)]
    assert await builder.compile().ainvoke([]) == Ok(["agent", "Calculator", "agent", "Search", "agent"])


def test_agentic_preset_edge_cases():
    empty = GraphBuilder().agentic_rag_preset([], Visit("agent"), lambda s: "end")
    assert list(empty._nodes) == ["agent"] and edges(empty) == [(START, "agent")]
    assert empty._conditional_edges[0].mapping == {"end": END}
    empty.compile()

    later = Search()
    twice = GraphBuilder().agentic_rag_preset([Search(), later], Visit("agent"), lambda s: "end")
    assert twice._nodes["Search"] is later and list(twice._nodes) == ["agent", "Search"]
    assert edges(twice) == [("Search", "agent"), ("Search", "agent"), (START, "agent")]
    assert twice._conditional_edges[0].mapping == {"Search": "Search", "end": END}

    end = type("end", (Visit,), {})("end")
    shadowed = GraphBuilder().agentic_rag_preset([end], Visit("agent"), lambda s: "end")
    assert shadowed._conditional_edges[0].mapping == {"end": END}
    with pytest.raises(GraphConfigError) as info:
        shadowed.compile()
    assert info.value.args == ("Unreachable nodes detected: ['end']",)


def test_tools_that_cannot_be_iterated_fail_before_anything_is_added():
    builder = GraphBuilder()
    with pytest.raises(TypeError):
        builder.agentic_rag_preset(42, Visit("agent"), lambda s: "end")
    assert (builder._nodes, builder._edges, builder._conditional_edges) == ({}, [], [])


def test_presets_go_through_the_adding_operations_and_extend_what_is_there():
    class Recording(GraphBuilder):
        def __init__(self):
            super().__init__()
            self.calls = []

        def add_node(self, name, node):
            self.calls.append(("node", name))
            return super().add_node(name, node)

        def add_edge(self, src, dst):
            self.calls.append(("edge", src, dst))
            return super().add_edge(src, dst)

        def add_conditional_edges(self, src, router, mapping):
            self.calls.append(("conditional", src))
            return super().add_conditional_edges(src, router, mapping)

    old, new = Visit("old"), Visit("new")
    builder = Recording().add_node("retrieve", old).add_edge(START, "retrieve")
    builder.linear_rag_preset(new, Visit("rerank"), Visit("generate"))
    assert builder._nodes["retrieve"] is new and list(builder._nodes)[0] == "retrieve"
    assert builder._edges.count(Edge(START, "retrieve")) == 2
    assert builder.calls[2:] == [
        ("node", "retrieve"),
        ("node", "rerank"),
        ("node", "generate"),
        ("edge", START, "retrieve"),
        ("edge", "retrieve", "rerank"),
        ("edge", "rerank", "generate"),
        ("edge", "generate", END),
    ]
    agentic = Recording().agentic_rag_preset([Search()], Visit("agent"), lambda s: "end")
    assert agentic.calls == [
        ("node", "agent"),
        ("node", "Search"),
        ("edge", "Search", "agent"),
        ("edge", START, "agent"),
        ("conditional", "agent"),
    ]

