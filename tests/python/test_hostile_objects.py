"""Hostile objects at the entry points that read a caller's sequence or mapping.

Each object here runs Python code where C++ might hold a borrowed pointer or a size: a `__hash__`, `__eq__`,
`__float__`, property or `__len__` that changes the container being read, a dict subclass or mapping that
changes while it is read, a sequence that shrinks or lies about its length, or a container of the wrong
type put in a private attribute. Every case must end in a clear Python error or the right value; a crash
would end the test run (and shows under the AddressSanitizer build).
"""

import asyncio
import collections
import collections.abc
import gc

import pytest

from sorvex import RAG
from sorvex.application.graph import END, START, GraphBuilder, RAGState, append, extend, merge_dict, merge_state, node
from sorvex.application.indexer import Indexer
from sorvex.application.stages import GeneratorStage, RerankerStage
from sorvex.domain.entities import AgentConfig, Chunk, Document, PromptTemplate, Query, QueryContext
from sorvex.infrastructure.cache import CachedPromptRegistry
from sorvex.infrastructure.checkpointers import InMemoryCheckpointer
from sorvex.infrastructure.checkpointers.sqlite import SqliteCheckpointer
from sorvex.infrastructure.prompts import InMemoryPromptRegistry
from sorvex.shared.events import NodeStarted, PipelineEventBus
from sorvex.shared.registry import TypedRegistry
from sorvex.shared.result import Err, Ok
from sorvex.shared.singleton import SingletonMeta

from .application.adapters import FakeEmbedder, FakeLLM, FakeStore, register_fakes

# ---- the hostile objects --------------------------------------------------------------------------------------


class Trap:
    """Calls `hook` whenever the interpreter touches it as a key, a number or a text, then behaves plainly."""

    def __init__(self, hook, value="t", after=0):
        self.hook, self.value, self.after = hook, value, after

    def _fire(self):
        if self.after > 0:  # touches to let pass first (the one that stores it, say)
            self.after -= 1
            return
        hook, self.hook = self.hook, None  # once: the damage is done, later touches are plain
        if hook is not None:
            hook()
            gc.collect()

    def __hash__(self):
        self._fire()
        return hash(self.value)

    def __eq__(self, other):
        self._fire()
        return self.value == (other.value if isinstance(other, Trap) else other)

    def __float__(self):
        self._fire()
        return 0.5

    def __str__(self):
        self._fire()
        return str(self.value)

    def __format__(self, spec):
        self._fire()
        return format(self.value, spec)


class LyingSequence(collections.abc.Sequence):
    """Says it holds ten items, holds two."""

    def __init__(self, items):
        self.items = list(items)

    def __len__(self):
        return 10

    def __getitem__(self, i):
        return self.items[i]


class ShrinkingSequence(collections.abc.Sequence):
    """Loses its last item every time an item is read."""

    def __init__(self, items):
        self.items = list(items)

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        item = self.items[i]
        self.items.pop()
        return item


class MutatingDict(dict):
    """A dict subclass that empties itself whenever it is read through its methods."""

    def __getitem__(self, key):
        value = super().__getitem__(key)
        self.clear()
        return value

    def keys(self):
        keys = list(super().keys())
        self.clear()
        return keys

    def items(self):
        items = list(super().items())
        self.clear()
        return items

    def get(self, key, default=None):
        value = super().get(key, default)
        self.clear()
        return value


class MutatingMapping(collections.abc.Mapping):
    """A mapping (not a dict) that drops an entry each time it is read or walked."""

    def __init__(self, data):
        self.data = dict(data)

    def __getitem__(self, key):
        value = self.data[key]
        self.data.pop(next(iter(self.data)), None)
        return value

    def __iter__(self):
        keys = list(self.data)
        self.data.clear()
        return iter(keys)

    def __len__(self):
        return len(self.data)


def outcome(call):
    """Runs `call` (a coroutine is awaited): ("ok", value) or ("error", the exception). Never more than an
    ordinary exception may leave it."""
    try:
        value = call()
        if asyncio.iscoroutine(value) or type(value).__name__ == "coroutine":
            value = asyncio.run(_await(value))
        return "ok", value
    except Exception as e:  # the error itself is the result; BaseException would fail the test
        return "error", e


async def _await(awaitable):
    return await awaitable


def chunk(i, content=None, score=0.0):
    return Chunk(id=f"c{i}", content=content or f"text {i}", document_id="d", score=score)


def state(history=None, chunks=()):
    context = QueryContext(query=Query(text="q"), history=history if history is not None else [])
    s = RAGState(query_context=context, agent_config=AgentConfig(name="a", prompt_name="p"))
    s.chunks = list(chunks)
    return s


# ---- reducers and merge_state ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("reducer", "make_new", "expected"),
    [
        (extend, lambda old: ShrinkingSequence([1, 2, 3]), [0, 1, 2]),
        (extend, lambda old: LyingSequence([1, 2]), [0, 1, 2]),
        (extend, lambda old: (x for x in [Trap(old.clear, 1)]), [0, "trap"]),
        (append, lambda old: Trap(old.clear), [0, "trap"]),
        (merge_dict, lambda old: MutatingMapping({"b": 2, "c": 3}), KeyError),  # as {**old, **new} fails
        (merge_dict, lambda old: MutatingDict({"b": 2}), {"a": 0, "b": 2}),
        (merge_dict, lambda old: {Trap(old.clear, "k", after=1): 1}, {"a": 0, "k": 1}),
        (merge_dict, lambda old: [("k", 1)], TypeError),
        (extend, lambda old: 42, TypeError),
    ],
)
def test_reducers_read_changing_inputs_safely(reducer, make_new, expected):
    old = {"a": 0} if reducer is merge_dict else [0]
    kind, value = outcome(lambda: reducer(old, make_new(old)))
    if isinstance(expected, type):
        assert kind == "error" and isinstance(value, expected)
        return
    assert kind == "ok"
    normalised = [("trap" if isinstance(v, Trap) else v) for v in value] if isinstance(value, list) else value
    if isinstance(value, dict):
        normalised = {(k.value if isinstance(k, Trap) else k): v for k, v in value.items()}
    assert normalised == expected


def test_merge_state_with_fields_that_change_the_base_while_merged():
    base = state(chunks=[chunk(1)])
    update = state(chunks=[chunk(2)])
    update.chunks = ShrinkingSequence([chunk(2), chunk(3)])
    update.warnings = (w for w in [Trap(base.chunks.clear)])
    kind, merged = outcome(lambda: merge_state(RAGState, base, update))
    assert kind == "ok"
    assert [c.id for c in merged.chunks] == ["c1", "c2"] and len(merged.warnings) == 1


# ---- the agent's history, stage inputs ------------------------------------------------------------------------


@pytest.fixture
def agent():
    register_fakes()
    return RAG.from_config({"llm": {"type": "test-llm"}, "embedder": {"type": "test-embedder"},
                            "store": {"type": "test-store"}})  # fmt: skip


@pytest.mark.parametrize(
    "history",
    [
        ShrinkingSequence([{"role": "user", "content": "a"}, {"role": "assistant", "content": "b"}]),
        LyingSequence([{"role": "user", "content": "a"}]),
        (m for m in [{"role": "user", "content": "a"}]),
        MutatingDict({"role": "user"}),
        MutatingMapping({"role": "user"}),
        42,
    ],
    ids=["shrinking", "lying-len", "generator", "mutating-dict", "mutating-mapping", "not-iterable"],
)
def test_agent_histories_that_change_or_lie(agent, history):
    kind, value = outcome(lambda: agent.ainvoke(Query(text="q"), history=history))
    if kind == "ok":
        assert type(value).__name__ == "AgentResponse"


def test_generator_stage_reads_chunks_whose_content_empties_the_list():
    s = state()

    class Touchy:
        id = "x"

        @property
        def content(self):
            s.chunks.clear()
            gc.collect()
            return "ctx"

    s.chunks = [Touchy(), Touchy(), chunk(3)]
    llm = FakeLLM("answer")
    kind, value = outcome(lambda: GeneratorStage(llm=llm).run(s))
    assert kind == "ok" and value.answer == "answer"
    assert llm.messages[0][-1]["content"] == "Context:\nctx\n\nQuestion: q"  # the walk ends with the list


@pytest.mark.parametrize("chunks", [lambda: (chunk(1),), lambda: LyingSequence([chunk(1)]), lambda: 7])
def test_generator_stage_with_chunks_of_another_type(chunks):
    s = state()
    s.chunks = chunks()
    kind, value = outcome(lambda: GeneratorStage(llm=FakeLLM("a")).run(s))
    assert kind == "ok" or isinstance(value, TypeError)


def test_reranker_stage_results_whose_fields_empty_the_list():
    s = state(chunks=[chunk(1), chunk(2)])
    result = []

    class Touchy:
        @property
        def id(self):
            result.clear()
            gc.collect()
            return "t"

        score = Trap(lambda: s.chunks.clear())

    result.extend([Touchy(), Touchy(), chunk(3, score=0.2)])

    class Reranker:
        async def arerank(self, query, chunks, top_n, score_threshold=0.0):
            return Ok(result)

    kind, value = outcome(lambda: RerankerStage(Reranker()).run(s))
    assert kind == "ok"
    assert set(value.reranker_scores) == {"t"}  # the walk ends with the emptied list


# ---- graph builder tables, registries, the event bus ---------------------------------------------------------


class Node:
    async def run(self, state):
        return state


@pytest.mark.parametrize(
    "damage",
    [
        lambda b: setattr(b, "_nodes", MutatingDict(b._nodes)),
        lambda b: setattr(b, "_nodes", MutatingMapping(b._nodes)),
        lambda b: b._nodes.__setitem__(Trap(b._nodes.clear, "x", after=1), Node()),
        lambda b: setattr(b, "_edges", tuple(b._edges)),
        lambda b: setattr(b, "_edges", ShrinkingSequence(b._edges)),
        lambda b: setattr(b, "_conditional_edges", 5),
        lambda b: setattr(b, "_nodes", [("a", Node())]),
    ],
)
def test_graph_builder_tables_of_other_types_or_changing(damage):
    builder = GraphBuilder().add_node("a", Node()).add_node("b", Node())
    builder.add_edge(START, "a").add_edge("a", "b").add_edge("b", END)
    damage(builder)
    kind, value = outcome(builder.compile)
    if kind == "ok":
        outcome(lambda: value.ainvoke(state()))  # whatever compiled also runs without crashing


@pytest.mark.parametrize(
    "factories",
    [lambda: MutatingDict({"a": dict}), lambda: MutatingMapping({"a": dict}), lambda: [("a", dict)], lambda: 3],
)
def test_typed_registry_with_foreign_factory_maps(factories):
    registry = TypedRegistry("Thing")
    registry._factories = factories()
    for call in (lambda: registry.create("a"), lambda: registry.has("a"), registry.names):
        kind, value = outcome(call)
        assert kind == "ok" or isinstance(value, Exception)
    factories = {}
    factories[Trap(factories.clear, "a", after=1)] = dict
    registry._factories = factories
    kind, value = outcome(lambda: registry.create("a"))  # the key empties the map while it is compared
    assert kind == "error" and type(value).__name__ == "RegistryError"


def test_a_mapping_in_place_of_a_registry_dict_is_written_in_place():
    class Meta(SingletonMeta):
        _instances = {}

    store = collections.UserDict()
    Meta._instances = store

    class One(metaclass=Meta):
        pass

    assert One() is One() and list(store) == [One]


@pytest.mark.asyncio
async def test_event_bus_handlers_that_drop_the_list_they_are_in():
    bus, seen = PipelineEventBus(), []

    def first(event):
        bus._handlers.clear()
        gc.collect()
        seen.append("first")

    bus.subscribe(NodeStarted, first)
    bus.subscribe(NodeStarted, lambda e: seen.append("second"))
    await bus.emit(NodeStarted(node_name="n", run_id="r"))
    assert seen == ["first", "second"]  # the walk holds the list it started on
    bus._handlers = MutatingDict({NodeStarted: [lambda e: seen.append("third")]})
    await bus.emit(NodeStarted(node_name="n", run_id="r"))
    assert seen[-1] == "third"


# ---- configuration, checkpoint stores, prompts, the indexer ----------------------------------------------------


@pytest.mark.parametrize("wrap", [MutatingDict, MutatingMapping], ids=["dict-subclass", "mapping"])
def test_from_config_with_mappings_that_change_while_read(wrap):
    register_fakes()
    config = wrap({"llm": wrap({"type": "test-llm"}), "embedder": {"type": "test-embedder"},
                   "store": {"type": "test-store"}})  # fmt: skip
    kind, value = outcome(lambda: RAG.from_config(config))
    assert kind == "ok" or isinstance(value, Exception)


@pytest.mark.parametrize(
    "store", [lambda: MutatingDict({"t": 1}), lambda: MutatingMapping({"t": 1}), lambda: [("t", 1)], lambda: 9]
)
def test_in_memory_checkpointer_with_foreign_stores(store):
    checkpointer = InMemoryCheckpointer()
    checkpointer._store = store()
    for call in (lambda: checkpointer.aget("t"), lambda: checkpointer.aput("u", 2), lambda: checkpointer.adelete("t")):
        kind, value = outcome(call)
        assert kind == "ok" or isinstance(value, Exception)
    if isinstance(checkpointer._store, collections.abc.Mapping):
        assert "t" not in checkpointer._store  # deleted from the object itself, not from a copy


def test_in_memory_checkpointer_thread_ids_that_change_the_store():
    checkpointer = InMemoryCheckpointer()
    checkpointer._store["other"] = state()
    tid = Trap(lambda: checkpointer._store.clear(), "t")
    assert outcome(lambda: checkpointer.aput(tid, 1))[0] == "ok"
    assert outcome(lambda: checkpointer.aget("t")) == ("ok", 1)
    assert outcome(lambda: checkpointer.adelete(Trap(lambda: checkpointer._store.clear(), "t")))[0] == "ok"
    assert checkpointer._store == {}


def test_sqlite_checkpointer_states_that_fight_back(tmp_path):
    path = str(tmp_path / "ck.db")
    store = SqliteCheckpointer(path)
    asyncio.run(store.aput("t", {"kept": 1}))

    class Reducer:
        def __reduce__(self):
            store._db_path = 7  # changes the store while the state is serialised
            return (dict, ())

    kind, error = outcome(lambda: store.aput("t", [Reducer()]))
    assert kind == "error" and isinstance(error, TypeError)
    store._db_path = path
    assert isinstance(outcome(lambda: store.aput("t", [lambda: 0]))[1], Exception)  # cannot be pickled
    assert isinstance(outcome(lambda: store.aput(Trap(lambda: None), 1))[1], TypeError)
    assert asyncio.run(store.aget("t")) == {"kept": 1}


def test_prompt_format_with_values_that_run_code():
    prompt = PromptTemplate(name="p", template="{a} {b:>3}", variables=ShrinkingSequence(["a", "b"]))
    values = {"a": Trap(lambda: values.clear(), "x"), "b": Trap(lambda: None, "y")}
    assert prompt.format(**values) == "x   y"
    # The interpreter's own ** unpacking reports the vanished key as a keyword given twice.
    assert isinstance(outcome(lambda: prompt.format(**MutatingMapping({"a": 1})))[1], TypeError)


def test_cached_prompt_registry_with_a_foreign_cache():
    inner = InMemoryPromptRegistry()
    inner.register(PromptTemplate(name="p", template="t"))
    registry = CachedPromptRegistry(inner)
    registry._cache = {"p": "not a pair"}
    assert isinstance(outcome(lambda: registry.get("p"))[1], TypeError)
    registry._cache = MutatingMapping({"p": ("x", 0.0)})
    kind, value = outcome(lambda: registry.get("p"))  # read, found stale, refetched; storing back fails
    assert kind == "error" and isinstance(value, TypeError)
    registry._cache = collections.UserDict()
    assert type(registry.get("p")) is Ok and "p" in registry._cache
    registry.invalidate("p")
    assert "p" not in registry._cache


def test_in_memory_prompt_registry_store_of_another_type():
    registry = InMemoryPromptRegistry()
    registry._store = MutatingMapping({"p": PromptTemplate(name="p", template="t")})
    assert type(registry.get("p")) is Ok
    registry._store = [1, 2]
    assert outcome(lambda: registry.get("p"))[0] == "error"


class Chunker:
    def __init__(self, documents=None):
        self.documents = documents

    def chunk(self, document):
        if self.documents is not None:
            del self.documents[:]  # the caller's list shrinks while it is walked
            gc.collect()
        return Ok([chunk(0, content=document.content)])


@pytest.mark.parametrize(
    "make",
    [
        lambda docs: (docs, docs),
        lambda docs: (ShrinkingSequence(docs), None),
        lambda docs: (LyingSequence(docs), None),
        lambda docs: (iter(docs), None),
        lambda docs: (MutatingMapping({d.id: d for d in docs}), None),
        lambda docs: (5, None),
    ],
    ids=["list-emptied-by-chunker", "shrinking", "lying-len", "iterator", "mapping", "not-iterable"],
)
def test_index_many_with_document_collections_that_change(make):
    docs = [Document(id=f"d{i}", content=f"text {i}") for i in range(3)]
    documents, watched = make(docs)
    indexer = Indexer(FakeEmbedder(), FakeStore(), Chunker(watched))
    kind, value = outcome(lambda: indexer.index_many(documents))
    if kind == "ok":
        assert type(value) in (Ok, Err)
    else:
        assert isinstance(value, Exception)


def test_index_chunks_with_a_batch_size_that_lies():
    indexer = Indexer(FakeEmbedder(), FakeStore(), batch_size=2)
    kind, value = outcome(lambda: indexer.index_chunks(LyingSequence([chunk(1), chunk(2)])))
    assert kind == "error" and isinstance(value, IndexError) or (kind == "ok" and type(value) in (Ok, Err))
    kind, value = outcome(lambda: indexer.index_chunks(ShrinkingSequence([chunk(i) for i in range(5)])))
    assert kind == "ok" or isinstance(value, Exception)



def test_pipeline_builder_stage_list_changed_by_a_label_while_built():
    from sorvex.application.pipeline import PipelineBuilder

    class SelfCopying(list):
        def copy(self):
            return self  # the walk would otherwise be over the live list

    builder = PipelineBuilder()
    builder._stages = stages = SelfCopying()
    label = Trap(lambda: stages.extend([("x", Node())] * 1000), "a", after=0)
    stages.append((label, Node()))
    stages.append(("b", Node()))
    kind, value = outcome(builder.build)
    assert kind == "ok" or isinstance(value, Exception)


@pytest.mark.parametrize("registry_store", ["_factories", "_store"])
def test_listing_names_never_sorts_the_storage_in_place(registry_store):
    registry = TypedRegistry("Thing") if registry_store == "_factories" else InMemoryPromptRegistry()
    storage = ["b", "a"]
    setattr(registry, registry_store, storage)
    outcome(registry.names if registry_store == "_factories" else lambda: registry.get("zz"))
    assert storage == ["b", "a"]


# ---- exceptions that lie about their class ---------------------------------------------------------------------


class LyingExit(BaseException):
    """A BaseException (not an Exception) whose __class__ raises: only its real type may be consulted."""

    @property
    def __class__(self):
        raise ValueError("asked the class")


@pytest.mark.asyncio
async def test_a_node_raising_an_exception_whose_class_raises():
    async def raising(state):
        raise LyingExit("stop")

    graph = GraphBuilder().add_node("n", node(raising)).add_edge(START, "n").add_edge("n", END).compile()
    with pytest.raises(LyingExit):  # not ordinary: it leaves the run as raised, never as an Err
        await graph.ainvoke({"q": 1})


def test_throwing_into_a_library_coroutine_an_exception_whose_class_raises():
    class Pause:
        def __await__(self):
            yield "paused"

    async def waiting(state):
        await Pause()
        return state

    graph = GraphBuilder().add_node("n", node(waiting)).add_edge(START, "n").add_edge("n", END).compile()
    coroutine = graph.ainvoke({"q": 1})
    assert coroutine.send(None) == "paused"
    thrown = LyingExit("stop")
    # As a native coroutine normalizes it: by its real type the value is no KeyError, so it becomes the argument
    # of a KeyError, which the node raises and the run returns as its Err.
    with pytest.raises(StopIteration) as stop:
        coroutine.throw(KeyError, thrown)
    error = stop.value.value.error
    assert type(error) is KeyError and error.args == (thrown,)
