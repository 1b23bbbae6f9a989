"""Edges, ConditionalEdge.resolve with every router form, and function nodes."""

import asyncio
import functools

import pytest

from sorvex.application.graph import END, START, ConditionalEdge, Edge, node
from sorvex.application.graph.node import _FunctionNode
from sorvex.domain.interfaces.graph import BaseNode, BaseRouter

MAPPING = {"rewrite": "rewrite", "generate": "generate", "stop": END}


def test_reserved_names():
    assert (START, END) == ("__start__", "__end__")


def test_edge_records():
    assert Edge("a", "b") == Edge(src="a", dst="b") != Edge("a", "c")
    assert repr(Edge("a", "b")) == "Edge(src='a', dst='b')"
    with pytest.raises(TypeError):
        {Edge("a", "b")}
    mapping, router = {"k": "a"}, object()
    edge = ConditionalEdge(src="a", router=router, mapping=mapping)
    assert edge.router is router and edge.mapping is mapping
    assert Edge.__doc__ == "A directed edge from src to dst in the graph."
    assert ConditionalEdge.__doc__ == (
        "A branching edge whose destination is determined at run-time by a router.\n"
        "SRP: holds routing metadata. Does NOT invoke nodes or traverse."
    )


class AsyncRouter(BaseRouter):
    async def route(self, state):
        await asyncio.sleep(0)
        return state["key"]


class CallableRouter(BaseRouter):
    """Asked through route even though it can be called."""

    async def route(self, state):
        return "generate"

    def __call__(self, state):
        return "rewrite"


class AsyncCallable:
    async def __call__(self, state):
        return state["key"]


async def async_router(state):
    await asyncio.sleep(0)
    return state["key"]


def awaitable_router(state):
    """A plain function handing back an awaitable of the key: the awaitable is awaited."""
    return async_router(state)


def future_router(state):
    future = asyncio.get_running_loop().create_future()
    future.set_result(state["key"])
    return future


ROUTERS = {
    "plain function": (lambda state: state["key"], "rewrite"),
    "async function": (async_router, "rewrite"),
    "BaseRouter": (AsyncRouter(), "rewrite"),
    "callable BaseRouter uses route": (CallableRouter(), "generate"),
    "plain function returning a coroutine": (awaitable_router, "rewrite"),
    "plain function returning a future": (future_router, "rewrite"),
    "object with async __call__": (AsyncCallable(), "rewrite"),
    "partial of an async function": (functools.partial(async_router), "rewrite"),
}


@pytest.mark.asyncio
@pytest.mark.parametrize(("router", "destination"), list(ROUTERS.values()), ids=list(ROUTERS))
async def test_resolve_with_each_router_form(router, destination):
    assert await ConditionalEdge("grade", router, MAPPING).resolve({"key": "rewrite"}) == destination


@pytest.mark.asyncio
async def test_mapping_to_end_gives_the_end_name():
    assert await ConditionalEdge("grade", lambda s: "stop", MAPPING).resolve(None) == "__end__"


@pytest.mark.asyncio
@pytest.mark.parametrize(
    ("key", "shown"), [("x", "x"), (None, "None"), (3, "3")], ids=["text", "none", "number"]
)
async def test_a_key_missing_from_the_mapping(key, shown):
    edge = ConditionalEdge("grade", lambda s: key, {"rewrite": "rewrite", "generate": "generate"})
    with pytest.raises(KeyError) as info:
        await edge.resolve({})
    assert info.value.args == (f"Router returned key '{shown}' but mapping only has: ['rewrite', 'generate']",)


@pytest.mark.asyncio
@pytest.mark.parametrize("router_form", ["plain", "async", "BaseRouter"])
async def test_router_failures_pass_unchanged(router_form):
    problem = LookupError("no route")

    def plain(state):
        raise problem

    async def coroutine(state):
        raise problem

    class Failing(BaseRouter):
        async def route(self, state):
            raise problem

    router = {"plain": plain, "async": coroutine, "BaseRouter": Failing()}[router_form]
    with pytest.raises(LookupError) as info:
        await ConditionalEdge("a", router, MAPPING).resolve({})
    assert info.value is problem


@pytest.mark.asyncio
async def test_function_node():
    seen = []

    async def retrieve(state):
        seen.append(state)
        return "next state"

    wrapped = node(retrieve)
    assert isinstance(wrapped, _FunctionNode) and isinstance(wrapped, BaseNode)
    assert repr(wrapped) == str(wrapped) == "node(retrieve)"
    assert wrapped.__name__ == "retrieve" and wrapped._fn is retrieve
    assert await wrapped.run("state") == "next state" and seen == ["state"]
    assert node(retrieve) != node(retrieve)


@pytest.mark.asyncio
async def test_function_node_errors():
    problem = ValueError("bad")

    @node
    async def failing(state):
        raise problem

    with pytest.raises(ValueError) as info:
        await failing.run({})
    assert info.value is problem

    plain = node(lambda state: state)
    assert repr(plain) == "node(<lambda>)"
    with pytest.raises(TypeError):
        await plain.run({})

    with pytest.raises(AttributeError):
        node(functools.partial(failing.run))
