"""What every checkpoint store does. A vendor's test module defines the fixture ``checkpointer`` returning a
``contract_kit.Vendor`` (``durable=True`` for a store that keeps pickled copies) and subclasses
``CheckpointerContract``."""

import pickle

import pytest

from sorvex.domain.interfaces.graph import BaseCheckpointer

from ..contract_kit import check_install_message, check_operations, check_table_line
from .kit import check_live_stream_is_left_out, rag_state


class CheckpointerContract:
    def test_class_shape_and_table_line(self, checkpointer):
        assert checkpointer.cls.__bases__ == (object,)  # the contract is met by shape, not by derivation
        assert isinstance(checkpointer.make(), BaseCheckpointer)
        check_operations(checkpointer.cls, BaseCheckpointer)
        check_table_line(checkpointer.cls, "checkpointer")

    @pytest.mark.asyncio
    async def test_put_get_delete(self, checkpointer):
        store = checkpointer.make()
        assert await store.aget("t") is None
        assert await store.adelete("t") is None
        state = rag_state()
        assert await store.aput("t", state) is None
        got = await store.aget("t")
        assert got == state and (got is not state) is checkpointer.durable
        assert await store.aget("other") is None
        assert await store.adelete(thread_id="t") is None
        assert await store.aget(thread_id="t") is None

    @pytest.mark.asyncio
    async def test_a_none_state_reads_as_none(self, checkpointer):
        store = checkpointer.make()
        await store.aput(thread_id="t", state=None)
        assert await store.aget("t") is None

    @pytest.mark.asyncio
    async def test_a_live_stream_is_stored_as_none_and_the_live_state_keeps_it(self, checkpointer):
        if not checkpointer.durable:
            pytest.skip("keeps the state itself")
        await check_live_stream_is_left_out(checkpointer.make())

    @pytest.mark.asyncio
    async def test_a_state_that_cannot_be_pickled_leaves_the_stored_one(self, checkpointer):
        if not checkpointer.durable:
            pytest.skip("keeps the state itself")
        store = checkpointer.make()
        await store.aput("t", "earlier")
        state = rag_state()
        state.extra["callback"] = lambda: None
        with pytest.raises((pickle.PicklingError, AttributeError)):
            await store.aput("t", state)
        assert await store.aget("t") == "earlier"

    def test_install_message_without_the_client_library(self, checkpointer, run_python):
        check_install_message(run_python, checkpointer, **checkpointer.options)
