"""C++ async generators as Python async iterators."""

import asyncio
import contextlib

import pytest

from sorvex import _bridge


async def numbers(log, count=3, fail=None):
    try:
        for i in range(count):
            await asyncio.sleep(0)
            yield i
        if fail is not None:
            raise fail
    finally:
        log.append("source closed")


def countdown(log):
    return _bridge.countdown(3)


def relay(log):
    return _bridge.relay(numbers(log))


@pytest.fixture
def log():
    return []


@pytest.mark.asyncio
@pytest.mark.parametrize(
    ("make", "items", "closed"),
    [(countdown, [3, 2, 1], []), (relay, [0, 1, 2], ["source closed"])],
)
async def test_async_for_then_stop_for_good(log, make, items, closed):
    it = make(log)
    assert it.__aiter__() is it
    assert [item async for item in it] == items
    assert log == closed
    for _ in range(2):
        with pytest.raises(StopAsyncIteration) as stop:
            await it.__anext__()
        assert stop.value.args == ()


@pytest.mark.asyncio
async def test_error_from_the_source_arrives_as_the_same_object(log):
    problem = ValueError("bad row")
    it = _bridge.relay(numbers(log, count=1, fail=problem))
    with pytest.raises(ValueError) as info:
        async for _ in it:
            pass
    assert info.value is problem
    assert log == ["source closed"]
    with pytest.raises(StopAsyncIteration):
        await it.__anext__()


class LeakingStop:
    """An async iterator whose __anext__ raises StopIteration instead of returning an awaitable."""

    def __aiter__(self):
        return self

    def __anext__(self):
        raise StopIteration("leak")


@pytest.mark.asyncio
async def test_stop_iteration_leaving_the_generator_becomes_runtime_error():
    it = _bridge.relay(LeakingStop())
    with pytest.raises(RuntimeError, match="^async generator raised StopIteration$") as info:
        await it.__anext__()
    assert isinstance(info.value.__cause__, StopIteration)
    with pytest.raises(StopAsyncIteration):
        await it.__anext__()


async def close_directly(it):
    assert await it.__anext__() == 0
    assert await it.aclose() is None


async def close_by_aclosing(it):
    async with contextlib.aclosing(it):
        async for item in it:
            assert item == 0
            break


@pytest.mark.asyncio
@pytest.mark.parametrize("leave", [close_directly, close_by_aclosing])
async def test_early_aclose_runs_the_cleanup_that_closes_the_source(log, leave):
    it = _bridge.relay(numbers(log))
    await leave(it)
    assert log == ["source closed"]
    with pytest.raises(StopAsyncIteration):
        await it.__anext__()
    assert await it.aclose() is None


@pytest.mark.asyncio
async def test_aclose_before_the_first_item_does_nothing(log):
    it = _bridge.relay(numbers(log))
    assert await it.aclose() is None
    with pytest.raises(StopAsyncIteration):
        await it.__anext__()
    assert log == []


@pytest.mark.asyncio
@pytest.mark.parametrize(
    ("make", "started", "closed"),
    [
        (countdown, False, []),
        (countdown, True, []),
        (relay, False, []),
        (relay, True, ["source closed"]),
    ],
)
async def test_athrow_raises_at_the_yield_and_finishes(log, make, started, closed):
    it = make(log)
    if started:
        await it.__anext__()
    problem = KeyError("k")
    with pytest.raises(KeyError) as info:
        await it.athrow(problem)
    assert info.value is problem
    assert log == closed
    with pytest.raises(StopAsyncIteration):
        await it.__anext__()


@pytest.mark.asyncio
@pytest.mark.parametrize(
    ("args", "built"),
    [((KeyError,), ()), ((KeyError, "k"), ("k",)), ((KeyError, ("k", 1)), ("k", 1))],
    ids=["class", "class and value", "class and argument tuple"],
)
async def test_athrow_builds_the_exception_from_a_class(args, built):
    it = _bridge.countdown(2)
    await it.__anext__()
    with pytest.raises(KeyError) as info:
        await it.athrow(*args)
    assert info.value.args == built


@pytest.mark.asyncio
async def test_second_anext_while_the_first_is_suspended_is_refused(log):
    it = _bridge.relay(numbers(log))
    first = asyncio.create_task(it.__anext__())
    await asyncio.sleep(0)  # the first step is now suspended inside the source
    with pytest.raises(RuntimeError, match="already running"):
        await it.__anext__()
    assert await first == 0
    assert [item async for item in it] == [1, 2]


class Ticks:
    """An async iterator whose steps are plain coroutines, so interrupting a step runs its finally."""

    def __init__(self, log):
        self.log = log

    def __aiter__(self):
        return self

    async def __anext__(self):
        try:
            await asyncio.sleep(0)
            return "tick"
        finally:
            self.log.append("step closed")


async def cancel_its_task(it):
    task = asyncio.create_task(it.__anext__())
    await asyncio.sleep(0)  # suspended inside the source's step
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


async def close_it_while_suspended(it):
    pending = it.__anext__()
    pending.send(None)  # suspended inside the source's step
    pending.close()


@pytest.mark.asyncio
@pytest.mark.parametrize("interrupt", [cancel_its_task, close_it_while_suspended])
async def test_interrupted_anext_leaves_the_iterator_finished(log, interrupt):
    it = _bridge.relay(Ticks(log))
    await interrupt(it)
    assert log == ["step closed"]
    with pytest.raises(StopAsyncIteration):
        await it.__anext__()
