"""Event records, PipelineWarning and the event bus with its live walk over the handler lists."""

import asyncio
import collections.abc
import copy
import dataclasses
import pickle
import typing

import pytest

import sorvex.shared.events as events
from sorvex import _bridge
from sorvex.shared.events import (
    GenerationCompleted,
    GraphCompleted,
    NodeCompleted,
    NodeStarted,
    PipelineEventBus,
    RetrievalCompleted,
    StageCompleted,
    StageStarted,
)

# Declaration order: record, its fields in order, one instance's field values.
RECORDS = [
    ("NodeStarted", ["node_name", "run_id"], ["retrieve", "r-1"]),
    ("NodeCompleted", ["node_name", "run_id", "duration_ms"], ["retrieve", "r-1", 1.5]),
    ("ConditionalRouteSelected", ["src", "selected", "run_id"], ["grade", "generate", "r-1"]),
    ("GraphCompleted", ["run_id", "steps", "duration_ms"], ["r-1", 3, 12.0]),
    ("CheckpointSaveFailedWarning", ["thread_id", "reason"], ["t-1", "disk full"]),
    ("LLMFallbackEvent", ["provider_tried", "provider_next", "reason", "run_id"], ["A", "B", "429", "fallback"]),
    ("RetrievalCompleted", ["run_id", "chunks_found", "duration_ms"], ["r-1", 4, 2.0]),
    ("RerankCompleted", ["run_id", "chunks_in", "chunks_out", "duration_ms"], ["r-1", 9, 3, 2.0]),
    ("GenerationCompleted", ["run_id", "tokens_used", "duration_ms"], ["r-1", 120, 8.0]),
    ("PipelineWarning", ["message", "stage"], ["Retrieval failed: timeout", "RetrieverStage"]),
]


def build(name, fields, values):
    return getattr(events, name)(**dict(zip(fields, values)))


def started(node="n"):
    return NodeStarted(node_name=node, run_id="r-1")


# ---- records ------------------------------------------------------------------------------------------------


@pytest.mark.parametrize(("name", "fields", "values"), RECORDS)
def test_record_fields_and_construction(name, fields, values):
    cls = getattr(events, name)
    assert [f.name for f in dataclasses.fields(cls)] == fields
    assert cls.__bases__ == (object,)
    assert cls.__match_args__ == tuple(fields)
    assert cls(*values) == cls(**dict(zip(fields, values)))
    with pytest.raises(TypeError, match="missing 1 required positional argument"):
        cls(*values[:-1])


@pytest.mark.parametrize(("name", "fields", "values"), RECORDS)
def test_record_text_form_and_hash(name, fields, values):
    record = build(name, fields, values)
    assert repr(record) == f"{name}(" + ", ".join(f"{f}={v!r}" for f, v in zip(fields, values)) + ")"
    assert hash(record) == hash(tuple(values)) == hash(build(name, fields, values))


@pytest.mark.parametrize(("name", "fields", "values"), RECORDS)
@pytest.mark.parametrize("change", ["set", "delete", "new attribute"])
def test_records_are_frozen(name, fields, values, change):
    record = build(name, fields, values)
    with pytest.raises(dataclasses.FrozenInstanceError):
        if change == "set":
            setattr(record, fields[0], "changed")
        elif change == "delete":
            delattr(record, fields[0])
        else:
            record.extra = 1
    assert getattr(record, fields[0]) == values[0]


@pytest.mark.parametrize(("name", "fields", "values"), RECORDS)
def test_records_pickle_and_deepcopy(name, fields, values):
    record = build(name, fields, values)
    for copied in (pickle.loads(pickle.dumps(record)), copy.deepcopy(record), copy.copy(record)):
        assert type(copied) is type(record)
        assert copied == record


def test_positional_match_binds_fields_in_declaration_order():
    match NodeCompleted(node_name="a", run_id="r", duration_ms=2.5):
        case NodeCompleted(node, run, duration):
            assert (node, run, duration) == ("a", "r", 2.5)


def test_stage_names_are_the_node_classes_themselves():
    assert StageStarted is NodeStarted and StageCompleted is NodeCompleted
    assert repr(StageStarted(node_name="a", run_id="r")) == "NodeStarted(node_name='a', run_id='r')"


@pytest.mark.parametrize(
    ("left", "right", "equal"),
    [
        (started("a"), started("a"), True),
        (NodeStarted(node_name="a", run_id="r"), StageStarted(node_name="a", run_id="r"), True),
        (started("a"), started("b"), False),
        (NodeCompleted("a", "r", 1.0), NodeStarted("a", "r"), False),
        (RetrievalCompleted("r", 1, 2.0), GenerationCompleted("r", 1, 2.0), False),
    ],
)
def test_record_equality_is_by_class_and_fields(left, right, equal):
    assert (left == right) is equal
    if equal:
        assert hash(left) == hash(right)


def test_no_ordering():
    with pytest.raises(TypeError):
        started("a") < started("b")  # noqa: B015


def test_handler_alias_and_type_variable_live_in_the_module_only():
    import sorvex.shared as shared

    assert typing.get_origin(events.Handler) is collections.abc.Callable
    assert typing.get_args(events.Handler)[0] == [typing.Any]
    assert events.E.__bound__ is None
    assert not hasattr(shared, "Handler") and not hasattr(shared, "E")


# ---- the bus ------------------------------------------------------------------------------------------------


def test_bus_is_a_plain_documented_class():
    assert PipelineEventBus.__bases__ == (object,)
    assert PipelineEventBus.__doc__.splitlines()[0] == "Pub/sub bus for pipeline events."
    srp = "SRP: routes events to registered handlers. Does NOT know about stages or agents."
    assert srp in PipelineEventBus.__doc__.splitlines()
    assert dict(PipelineEventBus()._handlers) == {}


class Log:
    """Handlers that append their name to one list."""

    def __init__(self):
        self.calls = []

    def sync(self, name):
        return lambda event: self.calls.append(name)

    def coroutine(self, name):
        async def handler(event):
            self.calls.append(name + ":start")
            for _ in range(3):
                await asyncio.sleep(0)
            self.calls.append(name + ":end")

        return handler


@pytest.mark.asyncio
async def test_emit_without_subscribers_calls_nothing_and_creates_no_entry():
    bus = PipelineEventBus()
    bus.subscribe(NodeStarted, Log().sync("A"))
    assert await bus.emit(GraphCompleted(run_id="r", steps=1, duration_ms=1.0)) is None
    assert GraphCompleted not in bus._handlers


@pytest.mark.asyncio
async def test_routing_is_by_the_exact_class():
    class Derived(NodeStarted):
        pass

    log, bus = Log(), PipelineEventBus()
    bus.subscribe(StageStarted, log.sync("stage"))
    await bus.emit(started())
    await bus.emit(Derived(node_name="n", run_id="r"))
    assert log.calls == ["stage"]


@pytest.mark.asyncio
async def test_a_handler_subscribed_twice_runs_twice_until_unsubscribed_once():
    log, bus = Log(), PipelineEventBus()
    handler = log.sync("A")
    bus.subscribe(NodeStarted, handler)
    bus.subscribe(NodeStarted, handler)
    await bus.emit(started())
    bus.unsubscribe(NodeStarted, handler)
    await bus.emit(started())
    assert log.calls == ["A", "A", "A"]


@pytest.mark.asyncio
async def test_handlers_run_in_order_and_a_coroutine_finishes_before_the_next_handler():
    log, bus = Log(), PipelineEventBus()
    bus.subscribe(NodeStarted, log.coroutine("A"))
    bus.subscribe(NodeStarted, log.sync("B"))
    bus.subscribe(NodeStarted, log.coroutine("C"))
    await bus.emit(started())
    assert log.calls == ["A:start", "A:end", "B", "C:start", "C:end"]


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "returns",
    [
        pytest.param(lambda log, event: _bridge.await_then(_bridge.ready(None), lambda: log.append("A")), id="library"),
        pytest.param(lambda log, event: other_bus(log).emit(event), id="another-bus-emit"),
    ],
)
async def test_the_librarys_own_coroutines_are_awaited(returns):
    log, bus = [], PipelineEventBus()
    bus.subscribe(NodeStarted, lambda event: returns(log, event))
    bus.subscribe(NodeStarted, lambda event: log.append("B"))
    await bus.emit(started())
    assert log == ["A", "B"]


def other_bus(log):
    bus = PipelineEventBus()
    bus.subscribe(NodeStarted, lambda event: log.append("A"))
    return bus


@pytest.mark.asyncio
@pytest.mark.parametrize("kind", ["future", "task"])
async def test_a_returned_future_or_task_is_not_awaited(kind):
    loop = asyncio.get_running_loop()
    never = asyncio.Event()
    pending = loop.create_future() if kind == "future" else loop.create_task(never.wait())
    log, bus = Log(), PipelineEventBus()
    bus.subscribe(NodeStarted, lambda event: pending)
    bus.subscribe(NodeStarted, log.sync("B"))
    await bus.emit(started())
    assert log.calls == ["B"]
    assert not pending.done()
    pending.cancel()


class Boom(Exception):
    pass


def raising_sync(error):
    def handler(event):
        raise error

    return handler


def raising_async(error):
    async def handler(event):
        await asyncio.sleep(0)
        raise error

    return handler


@pytest.mark.asyncio
@pytest.mark.parametrize("make", [raising_sync, raising_async], ids=["sync", "async"])
async def test_a_failing_handler_stops_the_walk_and_reaches_the_emitter(make):
    log, bus, error = Log(), PipelineEventBus(), Boom("handler failed")
    bus.subscribe(NodeStarted, log.sync("before"))
    bus.subscribe(NodeStarted, make(error))
    bus.subscribe(NodeStarted, log.sync("B"))
    bus.subscribe(NodeStarted, log.sync("C"))
    with pytest.raises(Boom) as raised:
        await bus.emit(started())
    assert raised.value is error
    assert log.calls == ["before"]


@pytest.mark.asyncio
async def test_a_non_callable_subscribes_but_fails_the_emission():
    log, bus = Log(), PipelineEventBus()
    bus.subscribe(NodeStarted, 42)
    bus.subscribe(NodeStarted, log.sync("B"))
    with pytest.raises(TypeError, match="'int' object is not callable"):
        await bus.emit(started())
    assert log.calls == []


@pytest.mark.asyncio
async def test_a_result_whose_class_check_fails_fails_the_emission():
    class Opaque:
        @property
        def __class__(self):
            raise Boom("no class")

    bus = PipelineEventBus()
    bus.subscribe(NodeStarted, lambda event: Opaque())
    with pytest.raises(Boom, match="no class"):
        await bus.emit(started())


# Changes that handler A makes to the list it is walked from, and the calls the emission then makes.
LIVE_CHANGES = [
    pytest.param(lambda bus, h: bus.unsubscribe(NodeStarted, h["A"]), ["A", "C"], id="A-unsubscribes-itself"),
    pytest.param(lambda bus, h: bus.subscribe(NodeStarted, h["D"]), ["A", "B", "C", "D"], id="A-subscribes-D"),
    pytest.param(lambda bus, h: bus.unsubscribe(NodeStarted, h["C"]), ["A", "B"], id="A-unsubscribes-C"),
    pytest.param(lambda bus, h: bus.subscribe(NodeCompleted, h["D"]), ["A", "B", "C"], id="A-subscribes-D-elsewhere"),
]


@pytest.mark.asyncio
@pytest.mark.parametrize(("change", "calls"), LIVE_CHANGES)
async def test_the_walk_sees_changes_made_during_the_emission(change, calls):
    log, bus = Log(), PipelineEventBus()
    handlers = {name: log.sync(name) for name in "BCD"}

    def a(event):
        log.calls.append("A")
        change(bus, handlers)

    handlers["A"] = a
    for name in "ABC":
        bus.subscribe(NodeStarted, handlers[name])
    await bus.emit(started())
    assert log.calls == calls


@pytest.mark.asyncio
async def test_a_handler_added_by_another_task_while_one_waits_runs_in_the_same_emission():
    log, bus = Log(), PipelineEventBus()
    waiting, go_on = asyncio.Event(), asyncio.Event()

    async def a(event):
        log.calls.append("A")
        waiting.set()
        await go_on.wait()

    async def other_task():
        await waiting.wait()
        bus.subscribe(NodeStarted, log.sync("D"))
        go_on.set()

    bus.subscribe(NodeStarted, a)
    bus.subscribe(NodeStarted, log.sync("B"))
    await asyncio.gather(bus.emit(started()), other_task())
    assert log.calls == ["A", "B", "D"]


@pytest.mark.asyncio
async def test_unsubscribing_what_was_never_subscribed_raises_and_changes_no_emission():
    log, bus = Log(), PipelineEventBus()
    bus.subscribe(NodeStarted, log.sync("A"))
    with pytest.raises(ValueError):
        bus.unsubscribe(NodeStarted, log.sync("A"))
    with pytest.raises(ValueError):
        bus.unsubscribe(GraphCompleted, log.sync("A"))
    assert bus._handlers[GraphCompleted] == []
    await bus.emit(started())
    await bus.emit(GraphCompleted(run_id="r", steps=1, duration_ms=1.0))
    assert log.calls == ["A"]


@pytest.mark.asyncio
async def test_unsubscribe_compares_by_equality():
    class Tracer:
        def __init__(self):
            self.seen = []

        def on_start(self, event):
            self.seen.append(event)

    tracer, bus = Tracer(), PipelineEventBus()
    bus.subscribe(NodeStarted, tracer.on_start)
    bus.unsubscribe(NodeStarted, tracer.on_start)  # a new bound method object, equal to the first
    await bus.emit(started())
    assert tracer.seen == []


@pytest.mark.asyncio
async def test_handlers_receive_the_very_event():
    seen, bus = [], PipelineEventBus()
    bus.subscribe(NodeStarted, seen.append)
    event = started()
    await bus.emit(event)
    assert seen[0] is event


class _Handlers(collections.abc.Mapping):
    """A mapping that is not a dict, holding one entry."""

    def __init__(self, key, value):
        self._data = {key: value}

    def __getitem__(self, key):
        return self._data[key]

    def __iter__(self):
        return iter(self._data)

    def __len__(self):
        return len(self._data)


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "install",
    [
        lambda bus, handlers: bus._handlers.__setitem__(NodeStarted, tuple(handlers)),
        lambda bus, handlers: bus._handlers.__setitem__(NodeStarted, collections.deque(handlers)),
        lambda bus, handlers: setattr(bus, "_handlers", {NodeStarted: list(handlers)}),
        lambda bus, handlers: setattr(bus, "_handlers", _Handlers(NodeStarted, tuple(handlers))),
    ],
    ids=["tuple", "deque", "plain-dict", "mapping"],
)
async def test_handlers_in_any_sequence_or_mapping_are_called_in_order(install):
    seen, bus = [], PipelineEventBus()
    install(bus, [lambda e: seen.append(1), lambda e: seen.append(2)])
    await bus.emit(started())
    assert seen == [1, 2]
    await bus.emit(GraphCompleted(run_id="r", steps=1, duration_ms=1.0))  # no entry: nothing to call
    assert seen == [1, 2]


@pytest.mark.asyncio
async def test_a_sequence_other_than_a_list_is_walked_over_a_snapshot():
    seen, bus = [], PipelineEventBus()

    class Shrinking(collections.abc.Sequence):
        def __init__(self):
            self.items = [self.first, lambda e: seen.append("second")]

        def first(self, event):
            seen.append("first")
            self.items.clear()  # the walk goes on over what it read before

        def __getitem__(self, i):
            return self.items[i]

        def __len__(self):
            return len(self.items)

    bus._handlers[NodeStarted] = Shrinking()
    await bus.emit(started())
    assert seen == ["first", "second"]


@pytest.mark.asyncio
@pytest.mark.parametrize("entry", [42, None, {"a": 1}, object()])
async def test_a_handler_entry_that_is_no_sequence_is_a_type_error(entry):
    bus = PipelineEventBus()
    bus._handlers[NodeStarted] = entry
    with pytest.raises(TypeError):
        await bus.emit(started())


@pytest.mark.asyncio
async def test_a_handlers_attribute_that_is_no_mapping_is_a_type_error():
    bus = PipelineEventBus()
    bus._handlers = [1, 2]
    with pytest.raises(TypeError):
        await bus.emit(started())
