"""What every checkpoint store does. A vendor's test module defines the fixture ``checkpointer`` returning a
``contract_kit.Vendor`` (``durable=True`` for a store that keeps pickled copies) and subclasses
``CheckpointerContract``."""

import asyncio
import itertools
import pickle
import threading

import pytest

from sorvex.domain.interfaces.graph import BaseCheckpointer

from ..contract_kit import (
    check_abandoned_at_a_silent_server,
    check_install_message,
    check_operations,
    check_table_line,
    check_unclosed_loops_are_collected,
    check_used_at_a_loops_end,
    loops_leave_nothing,
)
from .kit import check_live_stream_is_left_out, rag_state

TIMEOUT = 60  # seconds: a call or a thread that takes longer is hung, and the test fails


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

    def test_one_instance_serves_one_event_loop_after_another_and_several_at_once(self, checkpointer):
        """The same store from three asyncio.run calls in a row, from threads each running asyncio.run a few
        times, and from threads each keeping one loop running while calls arrive, then shutting it down as
        asyncio.run does; every call succeeds, and the loops leave no open connection and log no error."""
        store = checkpointer.make()

        async def round_trips(thread_id):
            for i in range(3):
                assert await asyncio.wait_for(store.aput(thread_id, [thread_id, i]), TIMEOUT) is None
                assert await asyncio.wait_for(store.aget(thread_id), TIMEOUT) == [thread_id, i]
            assert await asyncio.wait_for(store.adelete(thread_id), TIMEOUT) is None
            assert await asyncio.wait_for(store.aget(thread_id), TIMEOUT) is None

        def in_threads(target, count=4):
            threads = [threading.Thread(target=target, args=(n,)) for n in range(count)]
            for thread in threads:
                thread.start()
            return threads

        def join(threads):
            for thread in threads:
                thread.join(TIMEOUT)
            assert not any(thread.is_alive() for thread in threads), "a thread hung"

        failures = []

        def asyncio_runs(n):
            try:
                for run in range(3):
                    asyncio.run(round_trips(f"runs-{n}-{run}"))
            except BaseException as e:  # reported below, not lost in the thread
                failures.append(e)

        with loops_leave_nothing():
            for run in range(3):
                asyncio.run(round_trips(f"in-a-row-{run}"))
            join(in_threads(asyncio_runs))
            assert failures == []

            loops = [asyncio.new_event_loop() for _ in range(4)]
            threads = in_threads(lambda n: loops[n].run_forever(), len(loops))
            try:
                for call in range(3):  # calls arrive one after another at every running loop
                    pending = [asyncio.run_coroutine_threadsafe(round_trips(f"loop-{n}-{call}"), loop)
                               for n, loop in enumerate(loops)]
                    for future in pending:
                        assert future.result(TIMEOUT) is None
            finally:
                for loop in loops:
                    loop.call_soon_threadsafe(loop.stop)
                join(threads)
                for loop in loops:
                    loop.run_until_complete(loop.shutdown_asyncgens())
                    loop.close()

        ids = itertools.count()
        check_used_at_a_loops_end(lambda: round_trips(f"at-the-end-{next(ids)}"), lambda done: done is None)
        check_unclosed_loops_are_collected(lambda: round_trips(f"unclosed-{next(ids)}"), lambda done: done is None,
                                           connections=checkpointer.connections)

    def test_built_per_request_inside_one_loop_keeps_nothing_per_instance(self, checkpointer):
        """A store built for each of 300 requests inside one long-lived loop: descriptors and server connections
        stay flat (``check_built_per_request``)."""
        ids = itertools.count()

        async def request(store):
            n = next(ids)
            await asyncio.wait_for(store.aput(f"request-{n}", n), TIMEOUT)
            return n, await asyncio.wait_for(store.aget(f"request-{n}"), TIMEOUT)

        checkpointer.built_per_request(request, lambda pair: pair[0] == pair[1])

    # Collected without its loop, redis.asyncio's own connection clean-up reports that no loop runs, for the
    # raw client beside it as for the store.
    @pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
    def test_a_loop_abandoned_with_a_read_pending_goes_as_with_the_client_library(self, checkpointer):
        """Loops left unclosed by their threads with a read pending on a server that never answers are collected
        with their connections wherever the client library's own are (``check_abandoned_loops_are_collected``)."""
        check_abandoned_at_a_silent_server(checkpointer, lambda store: store.aget("t"))
