"""What a suspended library coroutine keeps is seen by the garbage collector, as a native coroutine's frame is:
its parameters and the locals it keeps across an await, in every frame down to the one that waits, and the
frames of a generator suspended at its yield. A reference cycle through such a coroutine is collected."""

import asyncio
import gc
import types
import warnings
import weakref

import pytest

from sorvex import _bridge


@types.coroutine
def pending():
    """An awaitable that never finishes by itself: it yields once and waits to be sent a value."""
    return (yield)


class Kept:
    """An object only the coroutine's frame refers to."""


def refers_to(container, obj):
    return any(r is obj for r in gc.get_referents(container))


async def native_keep(awaitable, kept):
    local = kept
    await awaitable
    return local


@pytest.mark.parametrize(
    "start",
    [
        pytest.param(lambda kept: _bridge.await_then(pending(), kept), id="parameter"),
        pytest.param(lambda kept: _bridge.keep(pending(), kept), id="local of an awaited frame"),
        pytest.param(lambda kept: native_keep(pending(), kept), id="native coroutine"),
    ],
)
def test_a_suspended_coroutine_shows_what_its_frames_keep(start):
    kept = Kept()
    coroutine = start(kept)
    coroutine.send(None)  # suspended in pending()
    if isinstance(coroutine, types.CoroutineType):  # the frame's locals: in the coroutine from 3.11 on
        assert refers_to(coroutine, kept) or refers_to(coroutine.cr_frame, kept)
    else:
        assert refers_to(coroutine, kept)
        coroutine.close()
        assert not refers_to(coroutine, kept), "a closed coroutine keeps no frame"


def test_a_generator_suspended_at_its_yield_shows_what_its_frame_keeps():
    async def source():
        yield 1
        yield 2

    items = source()
    relay = _bridge.relay(items)
    with pytest.raises(StopIteration):
        relay.__anext__().send(None)  # the first item: relay waits at its yield, keeping the source
    assert refers_to(relay, items)
    with pytest.raises(StopIteration):
        relay.aclose().send(None)
    assert not refers_to(relay, items)


@pytest.fixture
def quiet_collection():
    """Collects with asyncio's words for what is abandoned silenced: loops nobody closed warn of themselves."""
    def collect():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ResourceWarning)
            gc.collect()
    return collect


@pytest.mark.parametrize(
    "keep", [native_keep, _bridge.keep, _bridge.await_then], ids=["native", "local", "parameter"]
)
def test_a_cycle_through_a_suspended_call_with_its_loop_is_collected(keep, quiet_collection):
    """A loop never closed, with a task suspended in a call whose frame keeps an object that refers to the task
    and to the loop: once dropped, all of it goes at the next collection, the object's finaliser runs."""
    finalised = []

    def abandon():
        loop = asyncio.new_event_loop()
        loop.set_exception_handler(lambda loop, context: None)  # "Task was destroyed but it is pending!"
        holder = Kept()
        holder.loop = loop
        holder.task = loop.create_task(keep(loop.create_future(), holder))
        loop.run_until_complete(asyncio.sleep(0))  # the task runs up to its await
        assert not holder.task.done()
        weakref.finalize(holder, finalised.append, "holder")
        return weakref.ref(loop)

    gc.disable()
    try:
        loop_gone = abandon()
        quiet_collection()
    finally:
        gc.enable()
    assert finalised == ["holder"]
    assert loop_gone() is None


def test_a_cycle_through_a_generator_suspended_at_its_yield_is_collected(quiet_collection):
    finalised = []

    def abandon():
        holder = Kept()

        async def source(kept):
            yield 1
            yield kept

        holder.relay = _bridge.relay(source(holder))
        with pytest.raises(StopIteration):
            holder.relay.__anext__().send(None)
        weakref.finalize(holder, finalised.append, "holder")

    gc.disable()
    try:
        abandon()
        quiet_collection()
    finally:
        gc.enable()
    assert finalised == ["holder"]


def test_a_coroutine_the_collector_finalised_cannot_be_resumed():
    """The collector closes a suspended coroutine in garbage (its frames destroyed); one that a finaliser brought
    back cannot be stepped again."""
    kept = Kept()
    coroutine = _bridge.keep(pending(), kept)
    coroutine.send(None)
    kept.coroutine = coroutine
    survivor = []
    # A finaliser of an object in the same garbage sees the coroutine after collection started.
    class Witness:
        def __del__(self):
            survivor.append(self.coroutine)
    witness = Witness()
    witness.coroutine = coroutine
    kept.witness = witness
    del coroutine, witness, kept
    gc.collect()
    assert len(survivor) == 1
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        survivor[0].send(None)
    survivor.clear()
