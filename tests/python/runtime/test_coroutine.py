"""The C++ coroutine driver, seen from asyncio and from the coroutine protocol."""

import asyncio
import collections.abc
import gc
import threading
import traceback
import types
import weakref
from concurrent.futures import ThreadPoolExecutor

import pytest

from sorvex import _bridge

REUSED = (RuntimeError, "cannot reuse already awaited coroutine")


@types.coroutine
def suspend(value=None):
    """Yields `value` to whoever drives the coroutine and returns what it sends back."""
    return (yield value)


async def immediate(state):
    return state + 1


async def sleeping(state):
    await asyncio.sleep(0)
    return state + 1


class Later:
    """An awaitable that is not a coroutine: it hands control to the loop once, then returns."""

    def __init__(self, value):
        self.value = value

    def __await__(self):
        yield
        return self.value


def later(state):
    return Later(state + 1)


def future(state):
    result = asyncio.get_running_loop().create_future()
    result.get_loop().call_soon(result.set_result, state + 1)
    return result


async def echo(value):
    return value


# -- asyncio drives library coroutines --------------------------------------------------------------


def by_run(coro):
    return asyncio.run(coro, debug=True)


def by_task(coro):
    async def main():
        return await asyncio.create_task(coro)

    return asyncio.run(main())


def by_eager_task(coro):
    async def main():
        asyncio.get_running_loop().set_task_factory(asyncio.eager_task_factory)
        return await asyncio.create_task(coro)

    return asyncio.run(main())


def by_gather(coro):
    async def main():
        ours, other = await asyncio.gather(coro, _bridge.chain([sleeping] * 2, 100))
        assert other == 102
        return ours

    return asyncio.run(main())


DRIVERS = [
    by_run,
    by_task,
    pytest.param(
        by_eager_task,
        marks=pytest.mark.skipif(not hasattr(asyncio, "eager_task_factory"), reason="eager tasks start in 3.12"),
    ),
    by_gather,
]


@pytest.mark.parametrize("drive", DRIVERS)
@pytest.mark.parametrize("node", [immediate, sleeping, later, future])
@pytest.mark.parametrize(
    "wrap", [lambda coro: coro, lambda coro: _bridge.nested(coro, 1)], ids=["alone", "awaited by a C++ frame"]
)
def test_asyncio_runs_library_coroutines(drive, node, wrap):
    assert drive(wrap(_bridge.chain([node] * 3, 0))) == 3


def test_is_a_coroutine_that_starts_on_first_await():
    calls = []

    def node(state):
        calls.append(state)
        return immediate(state)

    coro = _bridge.chain([node], 1)
    assert asyncio.iscoroutine(coro)
    assert isinstance(coro, collections.abc.Coroutine)
    assert calls == []
    assert asyncio.run(coro) == 2
    assert calls == [1]


@pytest.mark.parametrize(
    ("make", "qualname", "name"),
    [
        (lambda: _bridge.ready(1), "ready", "ready"),
        (lambda: _bridge.countdown(1).__anext__(), "countdown.__anext__", "__anext__"),
    ],
)
def test_names_show_in_reprs(make, qualname, name):
    coro = make()
    assert (coro.__qualname__, coro.__name__) == (qualname, name)
    assert repr(coro).startswith(f"<coroutine object {qualname} at 0x")

    async def main():
        task = asyncio.create_task(coro)
        assert f"coro=<{qualname}()" in repr(task)
        await task

    asyncio.run(main())


def test_cpp_frames_await_each_other():
    target = []
    assert asyncio.run(_bridge.run_void(target)) is target
    assert target == ["touched"]


# -- send / throw / close, side by side with a native coroutine ------------------------------------


async def guarded(log):
    try:
        log.append(("sent", await suspend("tick")))
        return "done"
    except ValueError as exc:
        log.append(("caught", str(exc)))
        return await suspend("again")
    finally:
        log.append("finally")


def native_twin(log):
    async def native():
        return await guarded(log)

    return native()


def library_twin(log):
    # The node creates the inner coroutine only when the chain runs, as the native twin does.
    return _bridge.chain([lambda _: guarded(log)], None)


def step(coro, op, *args):
    try:
        value = getattr(coro, op)(*args)
    except StopIteration as stop:
        return ("return", stop.value)
    except BaseException as exc:  # noqa: BLE001 - the outcome is what the table compares
        return (type(exc), str(exc))
    return ("closed",) if op == "close" else ("yield", value)


PROTOCOL = [
    pytest.param(
        [("send", 1)],
        [(TypeError, "can't send non-None value to a just-started coroutine")],
        [],
        id="non-None to just-started",
    ),
    pytest.param(
        [("send", None), ("send", "x"), ("send", None)],
        [("yield", "tick"), ("return", "done"), REUSED],
        [("sent", "x"), "finally"],
        id="run then reuse",
    ),
    pytest.param(
        [("send", None), ("send", "x"), ("throw", ValueError("late"))],
        [("yield", "tick"), ("return", "done"), REUSED],
        [("sent", "x"), "finally"],
        id="throw after the end",
    ),
    pytest.param(
        [("throw", ValueError("early")), ("send", None)],
        [(ValueError, "early"), REUSED],
        [],
        id="throw into unstarted",
    ),
    pytest.param(
        [("send", None), ("throw", ValueError("v")), ("send", "r")],
        [("yield", "tick"), ("yield", "again"), ("return", "r")],
        [("caught", "v"), "finally"],
        id="throw handled, inner suspends again",
    ),
    pytest.param(
        [("send", None), ("throw", KeyError("k"))],
        [("yield", "tick"), (KeyError, "'k'")],
        ["finally"],
        id="throw unhandled",
    ),
    pytest.param(
        [("send", None), ("close",), ("send", None), ("close",)],
        [("yield", "tick"), ("closed",), REUSED, ("closed",)],
        ["finally"],
        id="close suspended",
    ),
    pytest.param([("close",), ("send", None)], [("closed",), REUSED], [], id="close unstarted"),
]


@pytest.mark.parametrize("make", [native_twin, library_twin], ids=["native", "library"])
@pytest.mark.parametrize(("ops", "outcomes", "log"), PROTOCOL)
def test_protocol_matches_native_coroutines(make, ops, outcomes, log):
    seen = []
    coro = make(seen)
    assert [step(coro, *op) for op in ops] == outcomes
    assert seen == log
    coro.close()  # a native coroutine that never ran would warn when freed


def test_send_while_running_is_refused():
    outer = []

    def node(_):
        outer[0].send(None)

    outer.append(_bridge.chain([node], None))
    with pytest.raises(ValueError, match="coroutine already executing"):
        outer[0].send(None)


RETURNED = [(1, 2), (), (None,), ValueError("as a value"), StopIteration(7), None, "text"]


@pytest.mark.parametrize("value", RETURNED, ids=repr)
@pytest.mark.parametrize(
    "make", [_bridge.ready, lambda v: _bridge.nested(echo(v), 2)], ids=["from C++", "through a Python await"]
)
def test_returned_value_arrives_intact(make, value):
    async def awaiting():
        return await make(value)

    assert asyncio.run(awaiting()) is value
    assert asyncio.run(make(value)) is value
    with pytest.raises(StopIteration) as stop:
        make(value).send(None)
    assert stop.value.value is value


def test_results_awaited_one_after_another_stay_apart():
    """`await` takes each result out of its own StopIteration, whose objects the driver reuses once freed."""
    kept = []
    for value in ["first", ("second",), None, 4]:
        try:
            _bridge.ready(value).__next__()
        except StopIteration as stop:
            kept.append(stop)  # still referenced: never reused while held

    async def awaiting():
        return [await _bridge.ready(i) for i in range(20)]

    assert asyncio.run(awaiting()) == list(range(20))
    assert [stop.value for stop in kept] == ["first", ("second",), None, 4]


def test_a_result_is_not_kept_after_await_hands_it_over():
    class Result:
        pass

    result = Result()
    gone = weakref.ref(result)

    async def awaiting(value):
        return await _bridge.ready(value)

    assert asyncio.run(awaiting(result)) is result
    del result
    assert gone() is None


def test_send_each_drives_nodes_with_bare_sends_and_refuses_one_that_suspends():
    """The benchmark's floor: each node called and sent to once from C, no coroutine around the loop."""
    assert _bridge.send_each([immediate] * 3, 0) == 3
    with pytest.raises(RuntimeError, match="a node suspended"):
        _bridge.send_each([immediate, sleeping], 0)


def test_stop_iteration_leaving_the_body_becomes_runtime_error():
    leaked = StopIteration("leak")

    def after():
        raise leaked

    with pytest.raises(RuntimeError, match="coroutine raised StopIteration") as info:
        asyncio.run(_bridge.await_then(immediate(0), after))
    assert info.value.__cause__ is leaked


# -- errors keep their identity ---------------------------------------------------------------------


@pytest.mark.asyncio
@pytest.mark.parametrize("exc_type", [ValueError, asyncio.CancelledError, KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("suspends", [False, True], ids=["at once", "after suspending"])
@pytest.mark.parametrize("depth", [0, 3], ids=["one frame", "nested frames"])
async def test_python_exception_arrives_as_the_same_object(exc_type, suspends, depth):
    raised = exc_type("boom")

    async def failing():
        if suspends:
            await asyncio.sleep(0)
        raise raised

    caught = None
    try:
        await _bridge.nested(failing(), depth)
    except BaseException as exc:  # noqa: BLE001 - CancelledError, KeyboardInterrupt, SystemExit included
        caught = exc
    assert caught is raised
    assert "failing" in [frame.name for frame in traceback.extract_tb(caught.__traceback__)]


@pytest.mark.asyncio
async def test_cpp_exception_becomes_runtime_error():
    with pytest.raises(RuntimeError, match="^index corrupt$"):
        await _bridge.fail_in_cpp("index corrupt")


# -- cancellation -----------------------------------------------------------------------------------


@pytest.mark.asyncio
@pytest.mark.parametrize(
    ("swallow", "log"),
    [(False, ["cancelled", "finally"]), (True, ["cancelled", "finally", "after"])],
    ids=["inner re-raises", "inner swallows and finishes later"],
)
async def test_cancel_reaches_the_inner_awaitable(swallow, log):
    seen = []
    started = asyncio.Event()

    async def inner():
        try:
            started.set()
            await asyncio.Event().wait()
        except asyncio.CancelledError:
            seen.append("cancelled")
            if not swallow:
                raise
            await asyncio.sleep(0)  # suspends again: the bridge must stay suspended with it
            return "late"
        finally:
            seen.append("finally")

    task = asyncio.create_task(_bridge.await_then(inner(), lambda: seen.append("after")))
    await started.wait()
    task.cancel()
    if swallow:
        assert await task == "late"
    else:
        with pytest.raises(asyncio.CancelledError):
            await task
    assert seen == log


@pytest.mark.asyncio
async def test_cancel_reaches_an_awaited_future():
    future = asyncio.get_running_loop().create_future()
    after = []
    task = asyncio.create_task(_bridge.await_then(future, lambda: after.append(1)))
    await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert future.cancelled()
    assert after == []


# -- executor hop -----------------------------------------------------------------------------------


@pytest.mark.asyncio
async def test_executor_call_resumes_on_the_loop_thread():
    loop_thread = threading.get_ident()
    workers = []

    def work(a, b):
        workers.append(threading.get_ident())
        return a * b

    with ThreadPoolExecutor(max_workers=1) as executor:
        value, resumed_on = await _bridge.in_executor(executor, work, 6, 7)
    assert value == 42
    assert workers[0] != loop_thread
    assert resumed_on == loop_thread


@pytest.mark.asyncio
async def test_executor_error_arrives_as_the_same_object():
    problem = OSError("disk")

    def work():
        raise problem

    with ThreadPoolExecutor(max_workers=1) as executor, pytest.raises(OSError) as info:
        await _bridge.in_executor(executor, work)
    assert info.value is problem


# -- garbage collection -----------------------------------------------------------------------------


@pytest.mark.parametrize("cycle", [False, True], ids=["dropped", "dropped inside a reference cycle"])
def test_suspended_coroutine_dropped_is_closed_and_freed(cycle):
    log = []

    async def waiting(holder):
        try:
            await suspend()
        finally:
            log.append("finally")

    holder = []
    inner = waiting(holder)
    coro = _bridge.await_then(inner, lambda: log.append("after"))
    coro.send(None)
    if cycle:
        holder.append(coro)  # the awaited coroutine's frame refers back to the library coroutine
    refs = [weakref.ref(inner), weakref.ref(coro)]
    del holder, inner, coro
    gc.collect()
    assert log == ["finally"]
    assert [ref() for ref in refs] == [None, None]


# ---- a coroutine dropped without being awaited warns like the interpreter's ----------------------------------


def forgotten_index():
    """The mistake the warning is for: `indexer.index(doc)` without `await`."""
    from sorvex.application.indexer import Indexer
    from sorvex.domain.entities import Document

    Indexer(None, None, None).index(Document(id="d", content="text"))


def closed():
    _bridge.chain([immediate], 0).close()


def run_to_the_end():
    asyncio.run(_bridge.chain([immediate], 0))


def thrown_into():
    with pytest.raises(ValueError):
        _bridge.chain([immediate], 0).throw(ValueError("x"))


def runtime_warnings(recwarn):
    gc.collect()
    return [str(w.message) for w in recwarn if issubclass(w.category, RuntimeWarning)]


@pytest.mark.parametrize("make, name", [(forgotten_index, "Indexer.index"), (lambda: _bridge.chain([], 0), "chain")])
def test_a_coroutine_never_awaited_warns_when_dropped(make, name, recwarn):
    make()
    assert runtime_warnings(recwarn) == [f"coroutine '{name}' was never awaited"]


def test_a_new_coroutine_warns_after_the_collector_finalized_another(recwarn):
    # Freed drivers are kept for new coroutines; one the collector finalized must not come back unable to warn.
    box = []
    coro = _bridge.await_then(suspend(), box.clear)  # the bound method keeps box
    coro.send(None)
    box.append(coro)  # a cycle through the coroutine's own frame
    ref = weakref.ref(coro)
    del coro, box
    gc.collect()
    assert ref() is None
    _bridge.chain([], 0)
    assert runtime_warnings(recwarn) == ["coroutine 'chain' was never awaited"]


@pytest.mark.parametrize("use", [closed, run_to_the_end, thrown_into])
def test_a_closed_run_or_thrown_into_coroutine_does_not_warn(use, recwarn):
    use()
    assert runtime_warnings(recwarn) == []


def test_the_warning_follows_the_filters(run_python):
    out = run_python(
        """
        import gc, sys, warnings
        from sorvex.application.indexer import Indexer
        from sorvex.domain.entities import Document
        seen = []
        sys.unraisablehook = lambda u: seen.append(type(u.exc_value).__name__)
        for action in ("ignore", "error"):
            with warnings.catch_warnings():
                warnings.simplefilter(action, RuntimeWarning)
                Indexer(None, None, None).index(Document(id="d", content="t"))
                gc.collect()
            print(action, seen)
        """
    )
    assert out.splitlines() == ["ignore []", "error ['RuntimeWarning']"]
