"""InMemoryCheckpointer: the last state per thread, held as the very object, in one process."""

import pytest

import sorvex.infrastructure.checkpointers as checkpointers
from sorvex.application.graph import START, GraphBuilder, node
from sorvex.domain.interfaces.graph import BaseCheckpointer
from sorvex.infrastructure.checkpointers.memory import InMemoryCheckpointer
from sorvex.shared.result import Ok

from ..contract_kit import Vendor
from .contract import CheckpointerContract


@pytest.fixture
def checkpointer():
    return Vendor(cls=InMemoryCheckpointer, make=InMemoryCheckpointer)


class TestContract(CheckpointerContract):
    pass


def test_the_package_exports_the_store_that_meets_the_contract_without_a_base():
    assert checkpointers.InMemoryCheckpointer is InMemoryCheckpointer
    assert checkpointers.__all__ == ["InMemoryCheckpointer", "SqliteCheckpointer", "RedisCheckpointer"]
    assert InMemoryCheckpointer.__bases__ == (object,)
    assert isinstance(InMemoryCheckpointer(), BaseCheckpointer)


@pytest.mark.asyncio
async def test_put_get_delete():
    store = InMemoryCheckpointer()
    first, second = ["first"], ["second"]
    assert await store.aget("t") is None
    assert await store.adelete("t") is None and store._store == {}

    assert await store.aput("t", first) is None
    await store.aput("t", second)
    assert await store.aget("t") is second
    assert await store.aget("T") is None

    second.append("changed later")
    assert (await store.aget("t")) == ["second", "changed later"]

    await store.adelete("t")
    assert await store.aget("t") is None


@pytest.mark.asyncio
async def test_a_none_state_is_an_entry_until_deleted():
    store = InMemoryCheckpointer()
    await store.aput(thread_id="t", state=None)
    assert await store.aget(thread_id="t") is None
    assert "t" in store._store
    await store.adelete(thread_id="t")
    assert store._store == {}


@pytest.mark.asyncio
async def test_stores_do_not_share_entries():
    one, two = InMemoryCheckpointer(), InMemoryCheckpointer()
    await one.aput("t", "state")
    assert await two.aget("t") is None


@pytest.mark.parametrize(
    ("call", "result"),
    [(lambda s: s.aput("t", "x"), None), (lambda s: s.aget("t"), "stored"), (lambda s: s.adelete("t"), None)],
    ids=["aput", "aget", "adelete"],
)
def test_operations_complete_without_suspending(call, result):
    store = InMemoryCheckpointer()
    store._store["t"] = "stored"
    with pytest.raises(StopIteration) as done:
        call(store).send(None)
    assert done.value.value == result


@pytest.mark.asyncio
@pytest.mark.parametrize("operation", ["aput", "aget", "adelete"])
async def test_an_id_that_cannot_be_a_key_fails_with_the_type_error(operation):
    store = InMemoryCheckpointer()
    arguments = (["thread"], "state") if operation == "aput" else (["thread"],)
    with pytest.raises(TypeError, match="unhashable"):
        await getattr(store, operation)(*arguments)
    assert store._store == {}


@pytest.mark.asyncio
async def test_a_subclass_is_used_through_its_own_operations():
    class Counting(InMemoryCheckpointer):
        def __init__(self):
            super().__init__()
            self.calls = []

        async def aget(self, thread_id):
            self.calls.append("aget")
            return await super().aget(thread_id)

        async def aput(self, thread_id, state):
            self.calls.append("aput")
            await super().aput(thread_id, state)

    @node
    async def step(state):
        return state + ["step"]

    store = Counting()
    graph = GraphBuilder().add_node("step", step).add_edge(START, "step").compile(checkpointer=store)
    assert await graph.ainvoke([], thread_id="t") == Ok(["step"])
    assert await graph.ainvoke(None, thread_id="t") == Ok(["step", "step"])
    assert store.calls == ["aput", "aget", "aput"]  # a passed state runs without reading the store
