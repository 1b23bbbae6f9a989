"""What every adapter's contract suite checks the same way: the adapter-table line, the registry key, the
package export, the operations' signatures and docs taken from the contract, the install message, and that
cancelling a pending call reaches the caller unchanged.

A vendor's test module describes its adapter with a ``Vendor`` (returned by the suite's fixture)."""

from __future__ import annotations

import asyncio
import contextlib
import copy
import gc
import importlib
import inspect
import logging
import os
import pickle
import selectors
import socket
import sys
import threading
import time
import warnings
import weakref
from dataclasses import dataclass, field
from typing import Any, Awaitable, Callable

import pytest

import sorvex
from sorvex.shared.registry import AdapterRegistry


@dataclass
class Vendor:
    cls: type
    make: Callable[..., Any]  # a new instance pointed at the test engine
    # The module whose absence the install message explains, and the name to install; None: needs none.
    client: str | None = None
    pip: str | None = None
    # When the client library is imported: "made" (making an instance raises the install message), "call-err"
    # (the first call, FIRST_CALLS, returns Err(<family>(install message))) or "call-raises" (it raises it).
    client_loaded: str = "made"
    # Arranges for the next request to fail at the service with ``text``; None when no service can fail.
    fail: Callable[[str], None] | None = None
    # Arranges for the next request to wait until the returned function is called; ``started()`` tells
    # whether it has reached the service. None when no call can be held.
    hold: Callable[[], Callable[[], None]] | None = None
    started: Callable[[], bool] | None = None
    options: dict[str, Any] = field(default_factory=dict)  # constructor keywords for the install message
    durable: bool = False  # keeps a serialised copy rather than the object itself
    # The number of connections the engine has open now (a real server's count, or the fake server's); else None.
    connections: Callable[[], int] | None = None
    # A new instance pointed at a server that admits fewer connections than CALLS_AT_ONCE (and more than the
    # one client of a loop holds); None where the suite has none.
    crowded: Callable[[], Any] | None = None
    # Whether a client a loop kept is closed, for clients whose being left open no warning reports (a gRPC aio
    # channel); None where ``loops_leave_nothing`` sees it.
    closed: Callable[[Any], bool] | None = None
    # A new instance for each request, every one with the same settings (an application that builds its
    # adapters per request); None: ``make`` is that already.
    per_request: Callable[[], Any] | None = None
    # The request ``hold`` holds, made through the client library directly (its client built inside the call),
    # beside which an abandoned loop's call is judged (``check_abandoned_loops_are_collected``); None: not wired.
    raw_call: Callable[[], Awaitable[Any]] | None = None
    # For an engine reached over its own protocol: (an instance, the raw client's call) for a server at
    # (host, port), which the scenario of a server that never answers points at a ``SilentServer``.
    at_address: Callable[[str, int], tuple[Any, Callable[[], Awaitable[Any]]]] | None = None
    # False for an adapter that keeps nothing in the running loop: a model run in process (an instance keeps its
    # model and a worker of its own, so one built per request loads the model each time) or one that opens a
    # client for every call (Bedrock); building 300 of them shows nothing of the loop's clients.
    loop_clients: bool = True

    def fresh(self):
        """A new instance with the settings every request's instance has."""
        return (self.per_request or self.make)()

    def built_per_request(self, call, check):
        """``check_built_per_request`` of instances from ``fresh``, with the engine's ``connections``."""
        if not self.loop_clients:
            pytest.skip("keeps nothing in the running loop")
        check_built_per_request(self.fresh, call, check, connections=self.connections)


def held_route(server, method, path, reply, restore):
    """hold/started for a Vendor whose service is the fake server: the route answers ``reply`` only once
    released; ``restore()`` puts the vendor's routes back afterwards. ``started()`` tells whether a request
    reached the route since the last ``hold()``."""
    released = threading.Event()
    earlier = [0]  # the route's requests before the last hold

    async def wait(request):
        while not released.is_set():
            await asyncio.sleep(0.01)
        return reply

    def hold():
        released.clear()
        earlier[0] = len(server.received(method, path))
        server.route(method, path, wait)

        def release():
            released.set()
            restore()

        return release

    return hold, lambda: len(server.received(method, path)) > earlier[0]


def route_vendor(server, path, late, restore, refusal=None, **vendor):
    """A Vendor whose service is the fake server's route ``POST path``: ``hold``/``started`` from ``held_route``
    (the held request is answered ``late``, then ``restore()`` puts the routes back); ``fail(text)`` queues
    ``refusal(text)`` for the route (None: the service cannot fail); ``connections`` the fake server's open
    connections. ``vendor``: the Vendor's other fields."""
    hold, started = held_route(server, "POST", path, late, restore)
    fail = None if refusal is None else (lambda text: server.script("POST", path, refusal(text)))
    vendor.setdefault("connections", server.open_connections)
    return Vendor(fail=fail, hold=hold, started=started, **vendor)


class SilentServer:
    """A TCP server on a loopback port that accepts every connection and never answers (a server hung mid-way):
    ``hold``/``started``/``connections`` for a Vendor whose engine speaks its own protocol (Redis, PostgreSQL).
    ``started()`` tells whether a connection arrived since the last ``hold()``; ``connections()`` counts the
    accepted connections whose client has not closed them. Used as a context manager."""

    def __init__(self):
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self._accepted = []
        self._arrived = 0  # connections accepted so far
        self._earlier = 0
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, name="silent-server", daemon=True)
        self._thread.start()

    def _serve(self):
        with selectors.DefaultSelector() as selector:
            selector.register(self._listener, selectors.EVENT_READ)
            while not self._stop.is_set():
                for key, _ in selector.select(0.05):
                    if key.fileobj is self._listener:
                        conn, _ = self._listener.accept()
                        conn.setblocking(False)
                        with self._lock:
                            self._accepted.append(conn)
                            self._arrived += 1
                        selector.register(conn, selectors.EVENT_READ)
                    else:
                        try:
                            data = key.fileobj.recv(65536)  # read and never answered
                        except OSError:
                            data = b""
                        if not data:  # the client closed it
                            selector.unregister(key.fileobj)
                            key.fileobj.close()
                            with self._lock:
                                self._accepted.remove(key.fileobj)

    def hold(self):
        with self._lock:
            self._earlier = self._arrived
        return lambda: None

    def started(self):
        with self._lock:
            return self._arrived > self._earlier

    def connections(self):
        with self._lock:
            return len(self._accepted)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(5)
        self._listener.close()
        for conn in self._accepted:
            conn.close()


def table_line(cls):
    """The adapter table's line for ``cls``: (category, key, module, class, extra)."""
    for line in sorvex._adapters:
        if line[2] == cls.__module__ and line[3] == cls.__name__:
            return line
    raise AssertionError(f"{cls.__module__}.{cls.__name__} has no line in the adapter table")


def loop_clients():
    """The clients the running event loop keeps for the library, by key (not those still being made)."""
    holder = getattr(asyncio.get_running_loop(), "_sorvex_clients", None)
    kept = {} if holder is None else holder._clients
    return {key: entry[0] for key, entry in kept.items() if isinstance(entry, tuple)}


def check_table_line(cls, category, exported=True):
    """The line names the class's category; its key (if any) creates it; its package exports it."""
    line_category, key, module, name, _extra = table_line(cls)
    assert line_category == category
    if key is not None:
        assert getattr(AdapterRegistry, category)()._factories[key] is cls
    package = importlib.import_module(module.rpartition(".")[0])
    assert (getattr(package, name, None) is cls) is exported
    assert (name in package.__all__) is exported


def check_operations(cls, contract, own_docs=()):
    """Every operation of the contract has the contract's signature, the contract's doc text (or, for the
    operations named in ``own_docs``, one of its own) and a "Class.op" qualname."""
    names = [n for n, v in vars(contract).items() if callable(v) and not n.startswith("_")]
    assert names
    for name in names:
        ours, theirs = getattr(cls, name), getattr(contract, name)
        assert inspect.signature(ours) == inspect.signature(theirs), name
        if name in own_docs:
            assert ours.__doc__ and ours.__doc__ != theirs.__doc__, name
        elif theirs.__doc__ is not None:
            assert ours.__doc__ == theirs.__doc__, name
        owner = next(c for c in cls.__mro__ if name in vars(c))  # a subclass may inherit it
        assert ours.__qualname__ == f"{owner.__name__}.{name}"


# For an adapter whose client library is imported by its first call: that call by category (source on the new
# instance `made`, awaited) and the error family of the Err it returns.
FIRST_CALLS = {
    "llm": ('made.ainvoke([{"role": "user", "content": "x"}])', "GenerationError"),
    "embedder": ('made.embed_query("x")', "EmbeddingError"),
    "reranker": ('made.arerank(query="q", chunks=[Chunk(id="a", content="a", document_id="d")], top_n=1)',
                 "RerankError"),
    "vector_store": ("made.asimilarity_search([1.0])", "VectorStoreError"),
}


def check_class_shape(cls, contract, category, exported=True):
    """The adapter derives from its contract, binds every operation as the contract has it, and has its line in
    the adapter table (see ``check_operations`` and ``check_table_line``)."""
    assert issubclass(cls, contract)
    check_operations(cls, contract)
    check_table_line(cls, category, exported=exported)


def check_install_message(run_python, vendor, **kwargs):
    """Without the client library, making the adapter (directly, and by key when it has one) raises ImportError
    with the install message, caused by the import system's own error; for an adapter that imports it at its
    first call, making it works and that call returns Err(<family>(install message)) or raises the ImportError."""
    if vendor.client is None:
        pytest.skip("needs no client library")
    category, key, module, name, _extra = table_line(vendor.cls)
    assert vendor.client_loaded in ("made", "call-err", "call-raises")
    first_call, family = FIRST_CALLS[category] if vendor.client_loaded != "made" else (None, None)
    out = run_python(
        f"""
        import asyncio, importlib, sys
        sys.modules[{vendor.client!r}] = None
        from sorvex.domain.entities import Chunk
        from sorvex.shared.registry import AdapterRegistry
        cls = getattr(importlib.import_module({module!r}), {name!r})
        key = {key!r}
        makers = [lambda: cls(**{kwargs!r})]
        if key is not None:
            makers.append(lambda: getattr(AdapterRegistry, {category!r})().create(key, **{kwargs!r}))
        for make in makers:
            try:
                made = make()
                if {first_call!r} is not None:
                    result = asyncio.run(eval({first_call!r}))
                    print(type(result).__name__, "|", type(result.error).__name__, "|", result.error)
            except ImportError as error:
                print(str(error), "|", type(error.__cause__).__name__, error.__suppress_context__)
        """
    )
    message = f"Install '{vendor.pip}' to use {vendor.cls.__name__}."
    if vendor.client_loaded == "call-err":
        line = f"Err | {family} | {message}"
    else:
        line = f"{message} | ModuleNotFoundError True"
    assert out.splitlines() == [line] * (2 if key is not None else 1)


async def check_cancellation(vendor, call):
    """A call held at the service and cancelled raises CancelledError in the caller."""
    if vendor.hold is None:
        pytest.skip("no call can be held")
    await check_cancelled_while_held(vendor.hold, vendor.started, call)


async def check_cancelled_while_held(hold, started, call):
    """``call()`` started while ``hold()`` holds requests at the service (``hold`` returns the release,
    ``started()`` tells whether the request arrived; ``held_route`` makes both for a fake server's route) and
    cancelled there raises CancelledError in the caller."""
    release = hold()
    try:
        task = asyncio.ensure_future(call())
        for _ in range(1000):
            if started():
                break
            await asyncio.sleep(0.01)
        assert started()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
    finally:
        release()


def grpc_wakeup_race(record):
    """Whether a logged record is grpcio's own wake-up race: before 1.80 (the release weaviate-client allows on
    3.10), every loop that uses gRPC's asyncio side reads one shared wake-up socket, and when loops on several
    threads are woken at once, the ones that find it already read log a BlockingIOError from
    PollerCompletionQueue._handle_events. The events are handled by the loop that read it; nothing is lost."""
    grpc = sys.modules.get("grpc")
    if grpc is None or tuple(int(part) for part in grpc.__version__.split(".")[:2]) >= (1, 80):
        return False
    error = record.exc_info[1] if record.exc_info else None
    return isinstance(error, BlockingIOError) and "PollerCompletionQueue._handle_events" in record.getMessage()


def kept_by_grpc(loop):
    """Whether grpcio's asyncio poller keeps the loop: grpcio binds every loop that makes a gRPC call to its
    PollerCompletionQueue and keeps it there for good, closed or not (Gemini's client is gRPC)."""
    cygrpc = sys.modules.get("grpc._cython.cygrpc")
    if cygrpc is None:
        return False
    return any(
        isinstance(owner, cygrpc.PollerCompletionQueue)
        for holder in gc.get_referrers(loop)
        if isinstance(holder, dict)
        for owner in gc.get_referrers(holder)
    )


def weak_clients(loop):
    """Weak references to the clients ``loop`` keeps for the library (those that take one)."""
    holder = vars(loop).get("_sorvex_clients")
    refs = []
    for entry in [] if holder is None else holder._clients.values():
        with contextlib.suppress(TypeError):
            refs.append(weakref.ref(entry[0]))
    return refs


def held_by_grpc_alone(loop, clients):
    """Whether grpcio's own references are all that is left keeping ``loop`` alive: grpcio's poller holds it
    (``kept_by_grpc``), and nothing but the loop's own holder refers to the clients made for it (``clients``:
    weak references, ``weak_clients``), so nothing of the library's keeps the loop or its clients."""
    if not kept_by_grpc(loop):
        return False
    holder = vars(loop).get("_sorvex_clients")
    entries = [] if holder is None else list(holder._clients.values())
    for ref in clients:
        client = ref()
        if client is None:
            continue
        others = [r for r in gc.get_referrers(client) if not inspect.isframe(r) and not any(r is e for e in entries)]
        del client
        if others:
            return False
    return True


def after_shutdown(caught):
    """Whether a warning is asyncio's notice that an async generator began after loop.shutdown_asyncgens(): the
    HTTP libraries iterate generators inside every request, so a request made by an application's clean-up at a
    loop's end, or in a loop used again after that call, gives one per generator. It leaves nothing open: a
    generator left unfinished then would fail when finalised on the closed loop, which is an error seen here."""
    return "was scheduled after loop.shutdown_asyncgens() call" in str(caught.message)


@contextlib.contextmanager
def loops_leave_nothing():
    """Checks what the event loops of the block leave behind, once it has ended and the garbage is collected:
    no ERROR logged by asyncio (a client closing itself on another loop, a task failing unseen, a task destroyed
    while pending), no coroutine never awaited (3.13 names the clean-up an async generator's finaliser
    scheduled and a loop dropped), no ResourceWarning (a socket or transport left open; ``after_shutdown`` is not
    one) and no exception raised
    where nobody sees it (in a finaliser). Warnings are recorded whatever the filters, so ``-W error`` cannot
    hide one."""
    gc.collect()  # what earlier tests left is theirs
    logged = []
    handler = logging.Handler(logging.ERROR)
    handler.emit = logged.append
    logger = logging.getLogger("asyncio")
    logger.addHandler(handler)
    unseen = []
    previous_hook, sys.unraisablehook = sys.unraisablehook, unseen.append
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            yield
            gc.collect()
    finally:
        sys.unraisablehook = previous_hook
        logger.removeHandler(handler)
    errors = [record.getMessage() for record in logged if not grpc_wakeup_race(record)]
    assert errors == [], errors
    left_open = [str(w.message) for w in caught if issubclass(w.category, ResourceWarning) and not after_shutdown(w)]
    assert left_open == [], left_open
    unawaited = [str(w.message) for w in caught if w.category is RuntimeWarning and "never awaited" in str(w.message)]
    assert unawaited == [], unawaited
    unraisable = [repr(hook.exc_value) for hook in unseen]
    assert unraisable == [], unraisable


def check_used_from_many_loops(call, check, sequential=3, threads=3, runs=2, loop_threads=3, timeout=20.0,
                               connections=None, closed=None):
    """One adapter instance used from many event loops, as a process may run them: ``call()`` (a new
    coroutine each time) from ``sequential`` ``asyncio.run`` calls in a row, then at once from ``threads``
    threads each running ``asyncio.run`` ``runs`` times and from ``loop_threads`` threads each with its own
    long-lived loop running ``runs`` calls, then shutting it down as asyncio.run does; then at a loop's end, from
    an application's own clean-up (``check_used_at_a_loops_end``), and from threads that never close their loops
    (``check_unclosed_loops_are_collected``, with ``connections`` as it describes). ``check(result)`` tells
    whether a result is right; every call must give one. Each call is bounded by ``asyncio.wait_for`` and every
    thread is joined with a timeout, so a call that hangs fails the test instead of blocking it. The loops must
    leave nothing behind (``loops_leave_nothing``): every client is closed inside its own loop; where
    ``closed(client)`` is given (``Vendor.closed``), every client the closed loops kept must be closed by it."""
    outcomes = []  # (where, result or the exception raised)
    lock = threading.Lock()
    made = []  # every client the closed loops kept

    async def bounded():
        try:
            return await asyncio.wait_for(call(), timeout)
        finally:
            with lock:
                made.extend(loop_clients().values())

    def record(where, run):
        try:
            outcome = run()
        except BaseException as error:  # noqa: BLE001 - every failure is reported below
            outcome = error
        with lock:
            outcomes.append((where, outcome))

    def runs_in_a_row(where):
        for i in range(runs):
            record(f"{where} run {i}", lambda: asyncio.run(bounded()))

    def one_loop(where):
        loop = asyncio.new_event_loop()
        try:
            for i in range(runs):
                record(f"{where} call {i}", lambda: loop.run_until_complete(bounded()))
        finally:
            # As asyncio.run ends its loop: the async generators client libraries leave to the loop's finaliser
            # are closed before it closes (else they are dropped unclosed, unawaited).
            loop.run_until_complete(loop.shutdown_asyncgens())
            loop.close()

    with loops_leave_nothing():
        for i in range(sequential):
            record(f"asyncio.run {i}", lambda: asyncio.run(bounded()))
        workers = [threading.Thread(target=runs_in_a_row, args=(f"thread {i}",), daemon=True) for i in range(threads)]
        workers += [
            threading.Thread(target=one_loop, args=(f"loop thread {i}",), daemon=True) for i in range(loop_threads)
        ]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join(timeout * (runs + 1))
        assert not [w.name for w in workers if w.is_alive()], "calls still running after the timeout"
    assert len(outcomes) == sequential + (threads + loop_threads) * runs
    wrong = [
        (where, repr(outcome))
        for where, outcome in outcomes
        if isinstance(outcome, BaseException) or not check(outcome)
    ]
    assert not wrong
    check_used_at_a_loops_end(bounded, check)
    if closed is not None:
        assert made and [client for client in made if not closed(client)] == []
    made.clear()
    check_unclosed_loops_are_collected(lambda: asyncio.wait_for(call(), timeout), check, connections=connections)


def check_used_at_a_loops_end(call, check):
    """The adapter serves an application's own clean-up at the end of a loop, and its clients are still closed
    inside the loop: an async generator left open (a session that saves its state as it ends) calls it in its
    ``finally`` while ``asyncio.run`` shuts the loop down, in a loop that used the adapter before and in one
    that uses it there first; and a loop used again after ``loop.shutdown_asyncgens()`` gets a working client.
    Nothing is left behind (``loops_leave_nothing``)."""
    outcomes = []
    open_sessions = []  # keeps each generator alive until the loop's shutdown closes it

    async def session():
        try:
            yield
        finally:
            outcomes.append(await call())

    async def main(use_first):
        if use_first:
            outcomes.append(await call())
        started = session()
        await started.__anext__()
        open_sessions.append(started)

    with loops_leave_nothing():
        for use_first in (True, False):
            asyncio.run(main(use_first))
        loop = asyncio.new_event_loop()
        try:
            outcomes.append(loop.run_until_complete(call()))
            loop.run_until_complete(loop.shutdown_asyncgens())
            outcomes.append(loop.run_until_complete(call()))
        finally:
            loop.run_until_complete(loop.shutdown_asyncgens())
            loop.close()
        open_sessions.clear()
    assert len(outcomes) == 5 and all(check(outcome) for outcome in outcomes), outcomes


def collect_quietly():
    """``gc.collect()`` of loops that were never closed: asyncio warns of them and of their sockets, the clean-up
    of a stream's async generator that the loop was to run is dropped unawaited, and from 3.13 its finaliser fails
    to close a loop whose wake-up sockets went first; that is the application's doing, not checked here."""
    previous_hook, sys.unraisablehook = sys.unraisablehook, lambda unraisable: None
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ResourceWarning)
            warnings.filterwarnings("ignore", "coroutine .* was never awaited", RuntimeWarning)
            gc.collect()
    finally:
        sys.unraisablehook = previous_hook


def check_unclosed_loops_are_collected(call, check, threads=4, connections=None, settle=10.0):
    """Threads that each run a call in a loop of their own and end without closing it: once they have ended and
    the garbage is collected, no loop is left (nothing the adapter keeps holds one, or a client of one; a loop
    that grpcio holds is left only when that is all that holds it, ``held_by_grpc_alone``), and where
    ``connections()`` counts the engine's open connections, the count is back where it was within ``settle``
    seconds (each client's connections went with its loop)."""
    before = connections() if connections is not None else None
    loops, outcomes = [], []

    def work():
        loop = asyncio.new_event_loop()
        try:
            outcomes.append(loop.run_until_complete(call()))
        except BaseException as error:  # noqa: BLE001 - reported below
            outcomes.append(error)
        loops.append((weakref.ref(loop), weak_clients(loop)))

    def alive():
        collect_quietly()
        return [ref for ref, clients in loops if ref() is not None and not held_by_grpc_alone(ref(), clients)]

    # The garbage is collected only below, where what the loops left is expected: not by a collection the
    # interpreter starts on its own meanwhile.
    collecting = gc.isenabled()
    gc.disable()
    try:
        workers = [threading.Thread(target=work, daemon=True) for _ in range(threads)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join(60)
        assert len(outcomes) == threads and all(check(outcome) for outcome in outcomes), outcomes
        deadline = time.monotonic() + settle
        # A worker thread that handed a loop its last result may still be returning through frames that name
        # the loop (a local model's executor on a busy machine): it lets go within moments.
        while alive() and time.monotonic() < deadline:
            time.sleep(0.05)
    finally:
        if collecting:
            gc.enable()
    assert alive() == []
    if before is not None:
        while connections() > before and time.monotonic() < deadline:
            time.sleep(0.05)
        assert connections() <= before


CALLS_AT_ONCE = 50


def check_calls_at_once_in_a_fresh_loop(call, check, count=CALLS_AT_ONCE, loops=2):
    """A fresh event loop (each of ``loops`` ``asyncio.run`` calls) that starts with ``count`` calls at once,
    against a server that admits fewer connections than that: the calls share the one client being made for the
    loop, so every call gives a right result (``check(result)``) and the loops leave nothing behind."""
    async def at_once():
        return await asyncio.gather(*(call() for _ in range(count)), return_exceptions=True)

    with loops_leave_nothing():
        outcomes = [outcome for _ in range(loops) for outcome in asyncio.run(at_once())]
    wrong = [repr(outcome) for outcome in outcomes if isinstance(outcome, BaseException) or not check(outcome)]
    assert wrong == [], f"{len(wrong)} of {len(outcomes)} calls failed, first: {wrong[:1]}"


def check_credential_stays_private(make, key="sk-private-0123456789"):
    """An adapter made with the credential ``key`` (``make(key)``) shows it in no repr and refuses to pickle
    (and so to deep-copy) with a TypeError naming its class; a shallow copy is still made."""
    made = make(key)
    assert key not in repr(made)
    for refuse in (pickle.dumps, copy.deepcopy):
        with pytest.raises(TypeError, match=f"cannot pickle '{type(made).__qualname__}' object") as refused:
            refuse(made)
        assert key not in str(refused.value)
    copied = copy.copy(made)
    assert type(copied) is type(made) and copied is not made and vars(copied).keys() == vars(made).keys()


def open_descriptors():
    """The number of file descriptors the process has open now."""
    return len(os.listdir("/proc/self/fd"))


def check_built_per_request(build, call, check, requests=300, connections=None, warm_up=10, slack=5):
    """An application that builds its adapter for each request inside one long-lived loop (a server's loop;
    ``RAG.from_config`` on every request does it): ``build()`` makes a new instance, with the same settings each
    time, and ``call(adapter)`` makes one request of it; every outcome must pass ``check``. Once ``warm_up``
    requests have made what the loop keeps for those settings, ``requests`` more leave the process's file
    descriptors and, where ``connections()`` counts them, the engine's connections where they were (give or take
    ``slack``): instances made alike share what their loop keeps, and nothing is kept per instance. The loop then
    closes what it kept, leaving nothing (``loops_leave_nothing``)."""

    async def serve(count):
        outcomes = [await call(build()) for _ in range(count)]
        wrong = [repr(outcome) for outcome in outcomes if not check(outcome)]
        assert not wrong, wrong[:3]

    def measure():
        gc.collect()  # what is left of the requests' instances goes now, not at some later collection
        return open_descriptors(), (connections() if connections is not None else 0)

    build()  # what a first construction makes for the process (a manager's shared client) is no request's
    with loops_leave_nothing():
        loop = asyncio.new_event_loop()
        try:
            loop.run_until_complete(serve(warm_up))
            before = measure()
            loop.run_until_complete(serve(requests))
            after = measure()
        finally:
            loop.run_until_complete(loop.shutdown_asyncgens())
            loop.close()
    grown = {"descriptors": after[0] - before[0], "connections": after[1] - before[1]}
    assert all(growth <= slack for growth in grown.values()), f"after {requests} requests: {grown}"


def abandon_loops(call, hold, started, releases, threads=3, timeout=30.0):
    """Threads that each start ``call()`` in a loop of their own while ``hold()`` holds requests at the service,
    run the loop until the request has arrived there (``started()``), and end with the call pending and the loop
    never closed. Returns weak references to the loops; the releases ``hold()`` gave are added to ``releases``."""
    loops, failures = [], []

    def work():
        try:
            loop = asyncio.new_event_loop()
            loops.append(weakref.ref(loop))
            task = loop.create_task(call())
            deadline = time.monotonic() + timeout
            while not started() and not task.done() and time.monotonic() < deadline:
                loop.run_until_complete(asyncio.sleep(0.01))
            loop.run_until_complete(asyncio.sleep(0.1))  # the request is on its way
            assert started() and not task.done(), f"the call was not held: {task}"
        except BaseException as error:  # noqa: BLE001 - reported below
            failures.append(error)

    for _ in range(threads):
        releases.append(hold())
        worker = threading.Thread(target=work, daemon=True)
        worker.start()
        worker.join(timeout + 10)
        assert not worker.is_alive(), "a thread did not end"
    assert failures == [], failures
    return loops


def left_after_collection(loops, connections, before, settle=10.0):
    """(the loops still alive, the connections above ``before``) once the garbage is collected, waiting up to
    ``settle`` seconds for the engine to see closed sockets; grpcio's own hold on a loop (``kept_by_grpc``) counts
    as alive."""

    def alive():
        collect_quietly()
        return [ref for ref in loops if ref() is not None]

    deadline = time.monotonic() + settle
    while (alive() or connections() > before) and time.monotonic() < deadline:
        time.sleep(0.05)
    return len(alive()), max(0, connections() - before)  # connections of earlier cases may close meanwhile


def check_abandoned_loops_are_collected(call, raw_call, hold, started, connections, threads=3):
    """Threads that end with a call pending on a service that never answers, in loops never closed
    (``abandon_loops``): the same is first done with the client library alone (``raw_call()``, the same request
    through a client built inside the call). Where the library's own loops and connections go once the garbage
    is collected, the adapter's go too; where the library keeps them itself (a slow raw openai call keeps its
    loop), the adapter is held to no more than that and the case is skipped naming it."""
    if raw_call is None or hold is None or connections is None:
        pytest.skip("no held request, raw client or connection count wired for this adapter")
    releases = []
    try:
        before = connections()
        # A library that keeps such loops keeps them for good: a shorter wait tells.
        raw_left = left_after_collection(abandon_loops(raw_call, hold, started, releases, threads), connections,
                                         before, settle=5.0)
        if raw_left == (0, 0):
            before = connections()
            left = left_after_collection(abandon_loops(call, hold, started, releases, threads), connections, before)
    finally:
        for release in releases:
            release()
    if raw_left != (0, 0):
        pytest.skip(f"the client library alone leaves (loops, connections) {raw_left} of {threads} abandoned loops")
    assert left == (0, 0), f"(loops, connections) left of {threads} abandoned loops: {left}"


def check_abandoned_at_a_silent_server(vendor, call):
    """``check_abandoned_loops_are_collected`` for an engine reached over its own protocol (``vendor.at_address``),
    with a ``SilentServer`` as the engine: ``call(instance)`` is the adapter's request."""
    if vendor.at_address is None:
        pytest.skip("reaches no server of its own protocol")
    with SilentServer() as silent:
        made, raw_call = vendor.at_address("127.0.0.1", silent.port)
        check_abandoned_loops_are_collected(lambda: call(made), raw_call, silent.hold, silent.started,
                                            silent.connections)
