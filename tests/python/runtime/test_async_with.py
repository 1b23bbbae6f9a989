"""iterate_within: a lazy async iterator over the items of an entered async context manager, with the
interpreter's `async with` rules. Every case runs through the C++ generator (directly, and re-yielded by a
second C++ generator through GenDelegate) and through the same generator written in Python; the calls the
manager records, the items and the outcome must be the same."""

import asyncio

import pytest

from sorvex import _bridge


async def reference(manager, attribute=None):
    async with manager as entered:
        async for item in entered if attribute is None else getattr(entered, attribute):
            yield item


MAKERS = {"python": reference, "cpp": _bridge.within_context, "cpp-delegated": _bridge.delegate_within}


def described(exc):
    return None if exc is None else (type(exc).__name__, str(exc))


class Recorder:
    """An async context manager that records its calls; the entered value is itself, whose `items` are the
    async iterable. `fail_at`: index at which the items raise `failure`; `suppress`: what __aexit__ returns;
    `exit_error`: an exception class, raised (fresh) by __aexit__ with the text "exit broke"; `hang_at`: index at which the items wait forever (`hanging` is set)."""

    def __init__(self, items=(1, 2, 3), fail_at=None, suppress=False, exit_error=None, hang_at=None):
        self.values = list(items)
        self.fail_at = fail_at
        self.failure = ValueError("broken item")
        self.suppress = suppress
        self.exit_error = exit_error
        self.hang_at = hang_at
        self.hanging = asyncio.Event()
        self.log = []

    async def __aenter__(self):
        self.log.append("enter")
        await asyncio.sleep(0)
        return self

    async def __aexit__(self, exc_type, exc, tb):
        assert tb is (exc.__traceback__ if exc is not None else None)
        assert exc_type is (type(exc) if exc is not None else None)
        self.log.append(("exit", described(exc)))
        await asyncio.sleep(0)
        if self.exit_error is not None:
            raise self.exit_error("exit broke")
        return self.suppress

    async def _items(self):
        for index, value in enumerate(self.values):
            await asyncio.sleep(0)
            if index == self.fail_at:
                raise self.failure
            if index == self.hang_at:
                self.hanging.set()
                await asyncio.Event().wait()
            yield value

    @property
    def items(self):
        return self._items()


async def consume(it, close_after=None, throw_after=None):
    """Items received and the exception that ended the iteration (None for a normal end)."""
    got = []
    try:
        async for item in it:
            got.append(item)
            if close_after == len(got):
                await it.aclose()
                return got, None
            if throw_after == len(got):
                await it.athrow(KeyError("thrown in"))
    except BaseException as error:  # noqa: BLE001 - the outcome is what is compared
        return got, error
    return got, None


CASES = {
    "normal end": (dict(), {}, [1, 2, 3], None, ["enter", ("exit", None)]),
    "failure goes on": (
        dict(fail_at=1),
        {},
        [1],
        ("ValueError", "broken item"),
        ["enter", ("exit", ("ValueError", "broken item"))],
    ),
    "failure suppressed": (dict(fail_at=1, suppress=True), {}, [1], None, ["enter", ("exit", ("ValueError", "broken item"))]),
    "early aclose": (dict(), {"close_after": 1}, [1], None, ["enter", ("exit", ("GeneratorExit", ""))]),
    "aclose suppressed": (dict(suppress=1), {"close_after": 2}, [1, 2], None, ["enter", ("exit", ("GeneratorExit", ""))]),
    "athrow at the yield": (
        dict(),
        {"throw_after": 1},
        [1],
        ("KeyError", "'thrown in'"),
        ["enter", ("exit", ("KeyError", "'thrown in'"))],
    ),
    "aexit fails at the end": (
        dict(exit_error=OSError),
        {},
        [1, 2, 3],
        ("OSError", "exit broke"),
        ["enter", ("exit", None)],
    ),
    "aexit fails after a failure": (
        dict(fail_at=0, exit_error=OSError),
        {},
        [],
        ("OSError", "exit broke"),
        ["enter", ("exit", ("ValueError", "broken item"))],
    ),
}


@pytest.mark.asyncio
@pytest.mark.parametrize("maker", MAKERS)
@pytest.mark.parametrize(("manager_args", "consume_args", "items", "outcome", "log"), CASES.values(), ids=CASES)
async def test_runs_the_block_as_async_with_does(maker, manager_args, consume_args, items, outcome, log):
    manager = Recorder(**manager_args)
    got, error = await consume(MAKERS[maker](manager, "items"), **consume_args)
    assert (got, described(error), manager.log) == (items, outcome, log)
    if manager_args.get("fail_at") is not None and manager_args.get("exit_error") is None and not manager.suppress:
        assert error is manager.failure  # the very object, not a copy
    if manager_args.get("exit_error") is not None and manager_args.get("fail_at") is not None:
        assert error.__context__ is manager.failure


@pytest.mark.asyncio
@pytest.mark.parametrize("maker", MAKERS)
async def test_cancellation_exits_with_the_signal_which_goes_on(maker):
    manager = Recorder(hang_at=1)
    got = []

    async def run():
        async for item in MAKERS[maker](manager, "items"):
            got.append(item)

    task = asyncio.ensure_future(run())
    await manager.hanging.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert got == [1]
    assert manager.log == ["enter", ("exit", ("CancelledError", ""))]


@pytest.mark.asyncio
@pytest.mark.parametrize("maker", MAKERS)
async def test_nothing_happens_before_the_first_pull(maker):
    manager = Recorder()
    it = MAKERS[maker](manager, "items")
    await asyncio.sleep(0)
    assert manager.log == []
    await it.aclose()  # closing an unstarted iterator never enters
    assert manager.log == []
    with pytest.raises(StopAsyncIteration):
        await it.__anext__()
    assert manager.log == []


class EnterFails(Recorder):
    async def __aenter__(self):
        self.log.append("enter")
        raise LookupError("no entry")


class ExitOnInstance:
    """__aexit__ set on the instance only: `async with` looks the method up on the type, so it is missing."""

    def __init__(self):
        async def aexit(*args):
            return True

        self.__aexit__ = aexit

    async def __aenter__(self):
        return self


class NotAwaitableEnter(Recorder):
    def __aenter__(self):
        self.log.append("enter")
        return 42


class NotAwaitableExit(Recorder):
    def __aexit__(self, exc_type, exc, tb):
        self.log.append(("exit", described(exc)))
        return True


class BoundThroughDescriptor(Recorder):
    """__aexit__ is a staticmethod on the type: bound through its descriptor, it receives no manager."""

    log_ = []

    @staticmethod
    async def __aexit__(exc_type, exc, tb):
        BoundThroughDescriptor.log_.append(("static exit", described(exc)))


@pytest.mark.asyncio
@pytest.mark.parametrize("maker", MAKERS)
@pytest.mark.parametrize(
    ("make", "attribute"),
    [
        (EnterFails, "items"),  # no __aexit__ when __aenter__ fails
        (ExitOnInstance, "items"),  # TypeError (AttributeError on 3.10) before anything runs
        (NotAwaitableEnter, "items"),
        (NotAwaitableExit, "items"),
        (Recorder, "missing"),  # getting the items fails inside the block
        (Recorder, None),  # the entered value itself is not async-iterable
        (BoundThroughDescriptor, "items"),
    ],
    ids=["enter fails", "aexit on instance", "enter not awaitable", "exit not awaitable", "no attribute",
         "not iterable", "staticmethod aexit"],
)
async def test_protocol_errors_match_the_interpreter(maker, make, attribute):
    async def outcome(fn):
        manager = make()
        BoundThroughDescriptor.log_.clear()
        got, error = await consume(fn(manager, attribute))
        context = None if error is None else described(error.__context__)
        return got, described(error), context, getattr(manager, "log", None), list(BoundThroughDescriptor.log_)

    assert await outcome(MAKERS[maker]) == await outcome(reference)


@pytest.mark.asyncio
async def test_items_of_the_entered_value_itself():
    class Numbers(Recorder):
        def __aiter__(self):
            return self._items()

    manager = Numbers(items="ab")
    assert [item async for item in _bridge.within_context(manager)] == ["a", "b"]
    assert manager.log == ["enter", ("exit", None)]
