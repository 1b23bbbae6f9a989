"""Compile-time validation: every structural fault with its message, checked in a fixed order."""

import pytest

from sorvex.application.graph import END, START, GraphBuilder
from sorvex.shared.errors import GraphConfigError

from .kit import Visit

UNKNOWN = "Edge references unknown node '{}'."
NO_ENTRY = "Graph has no entry point. Call set_entry_point() or add_edge(START, ...)."


def route(state):
    return "x"


def build(nodes=(), edges=(), conditional=()):
    builder = GraphBuilder()
    for name in nodes:
        builder.add_node(name, Visit(name))
    for src, dst in edges:
        builder.add_edge(src, dst)
    for src, mapping in conditional:
        builder.add_conditional_edges(src, route, mapping)
    return builder


# (builder parts, max_steps, message of the first failed check or None)
CASES = {
    "step limit first": (dict(nodes=["a"], edges=[("a", "ghost")]), 0, "max_steps must be >= 1."),
    "step limit 1 passes": (dict(nodes=["a"], edges=[(START, "a")]), 1, None),
    "empty builder": (dict(), 1, None),
    "start to end without nodes": (dict(edges=[(START, END)]), 50, None),
    "start to end with nodes": (
        dict(nodes=["b", "a"], edges=[(START, END), ("a", "b")]),
        50,
        "Unreachable nodes detected: ['a', 'b']",
    ),
    "unknown edge target": (dict(nodes=["a"], edges=[(START, "a"), ("a", "b")]), 50, UNKNOWN.format("b")),
    "unknown source tested before target": (dict(nodes=["c"], edges=[("a", "b")]), 50, UNKNOWN.format("a")),
    "edge leaving END and edge into START": (
        dict(nodes=["a", "b"], edges=[(START, END), (END, "a"), ("a", START), (START, "b")]),
        50,
        None,
    ),
    "unknown conditional source": (
        dict(nodes=["a"], edges=[(START, "a")], conditional=[("ghost", {"x": "a"})]),
        50,
        "Conditional edge src 'ghost' is not a declared node.",
    ),
    "mapping value END": (dict(nodes=["a"], edges=[(START, "a")], conditional=[("a", {"x": END})]), 50, None),
    "mapping value START": (
        dict(nodes=["a"], edges=[(START, "a")], conditional=[("a", {"x": START})]),
        50,
        "Conditional edge mapping points to unknown node '__start__'.",
    ),
    "mapping keys are not looked at": (
        dict(nodes=["a"], edges=[(START, "a")], conditional=[("a", {None: END, 3: "a"})]),
        50,
        None,
    ),
    "one conditional edge fully before the next": (
        dict(nodes=["a"], edges=[(START, "a")], conditional=[("a", {"x": "ghost"}), ("nowhere", {"x": "a"})]),
        50,
        "Conditional edge mapping points to unknown node 'ghost'.",
    ),
    "plain edges before conditional edges": (
        dict(nodes=["a"], edges=[("a", "lost")], conditional=[("ghost", {"x": "a"})]),
        50,
        UNKNOWN.format("lost"),
    ),
    "conditional edge from START is an entry": (dict(nodes=["a"], conditional=[(START, {"x": "a"})]), 50, None),
    "connected nodes without entry": (dict(nodes=["a", "b"], edges=[("a", "b"), ("b", "a")]), 50, NO_ENTRY),
    "edge end checked before the entry": (dict(nodes=["a"], edges=[("a", "ghost")]), 50, UNKNOWN.format("ghost")),
    "reached through one branch only": (
        dict(nodes=["a", "b", "c"], edges=[(START, "a")], conditional=[("a", {"left": "b", "right": END})]),
        50,
        "Unreachable nodes detected: ['c']",
    ),
    "every branch counts": (
        dict(nodes=["a", "b", "c"], edges=[(START, "a"), ("a", "b")], conditional=[("a", {"x": "c"})]),
        50,
        None,
    ),
}


@pytest.mark.parametrize(("parts", "max_steps", "message"), list(CASES.values()), ids=list(CASES))
def test_checks_and_messages(parts, max_steps, message):
    builder = build(**parts)
    snapshot = (dict(builder._nodes), list(builder._edges), list(builder._conditional_edges))
    if message is None:
        builder.compile(max_steps=max_steps)
    else:
        with pytest.raises(GraphConfigError) as info:
            builder.compile(max_steps=max_steps)
        assert info.value.args == (message,)
    assert (builder._nodes, builder._edges, builder._conditional_edges) == snapshot


def test_a_step_limit_that_cannot_be_compared_fails_with_the_type_error():
    with pytest.raises(TypeError):
        build(nodes=["a"], edges=[("a", "ghost")]).compile(max_steps=None)


def test_reachable_nodes_leave_out_the_virtual_vertices():
    builder = build(nodes=["a", "b", "c"], edges=[(START, "a"), ("a", END), (END, "b")])
    assert builder._reachable_nodes() == {"a", "b"}
    assert build()._reachable_nodes() == set()
