"""The domain records: field order and defaults, construction, equality, text form, copies and pickling."""

import base64
import copy
import inspect
import json
import pickle

import pytest
from pydantic import BaseModel

from sorvex.domain.entities.chunk import Chunk
from sorvex.domain.entities.config import AgentConfig, MemoryConfig, OutputConfig, OutputMode, RetrievalConfig
from sorvex.domain.entities.document import Document
from sorvex.domain.entities.prompt import PromptTemplate
from sorvex.domain.entities.query import MetadataFilter, Query, QueryContext
from sorvex.domain.entities.reranker_config import RerankerConfig
from sorvex.domain.entities.response import AgentResponse
from sorvex.domain.entities.route import RouteDecision
from sorvex.shared.events import PipelineWarning

from .kit import run_python

REQUIRED = object()

# Every record with its fields in declaration order and their defaults.
RECORDS = {
    Document: [("id", REQUIRED), ("content", REQUIRED), ("metadata", {})],
    Chunk: [("id", REQUIRED), ("content", REQUIRED), ("document_id", REQUIRED), ("score", 0.0), ("metadata", {})],
    MetadataFilter: [("must", {}), ("should", {}), ("must_not", {})],
    Query: [("text", REQUIRED), ("metadata_filter", None), ("session_id", None), ("extra", {})],
    QueryContext: [("query", REQUIRED), ("session_id", None), ("history", [])],
    RetrievalConfig: [("top_k", 20), ("top_n", 5), ("score_threshold", 0.45), ("min_results", 1)],
    OutputConfig: [("schema", None), ("mode", OutputMode.OFF)],
    MemoryConfig: [("summary_prompt", "memory-summarizer-v1"), ("max_turns_before_summary", 6)],
    AgentConfig: [
        ("name", REQUIRED),
        ("prompt_name", REQUIRED),
        ("retrieval", RetrievalConfig()),
        ("output", OutputConfig()),
        ("memory", None),
        ("stream", False),
        ("accept_agent_input", False),
    ],
    RerankerConfig: [("top_n", 5), ("score_threshold", 0.0), ("model", "")],
    PromptTemplate: [("name", REQUIRED), ("template", REQUIRED), ("variables", [])],
    AgentResponse: [("output", None), ("structured", None), ("chunks", []), ("warnings", []), ("metadata", {})],
    RouteDecision: [("key", REQUIRED), ("reasoning", None)],
}
ALL = list(RECORDS)
WITH_REQUIRED = [cls for cls, fields in RECORDS.items() if fields[0][1] is REQUIRED]
ids = lambda cls: cls.__name__  # noqa: E731


def required_values(cls):
    """A distinct text for each required field, in field order."""
    return [f"<{name}>" for name, default in RECORDS[cls] if default is REQUIRED]


def required_only(cls):
    """An instance built from its required fields alone, by position."""
    return cls(*required_values(cls))


def every_field(cls):
    """A distinct object for every field, in field order."""
    return [[name] for name, _ in RECORDS[cls]]


@pytest.mark.parametrize("cls", ALL, ids=ids)
def test_defaults(cls):
    record = required_only(cls)
    for name, default in RECORDS[cls]:
        value = getattr(record, name)
        if default is REQUIRED:
            assert value == f"<{name}>"
        else:
            assert value == default and type(value) is type(default), name


@pytest.mark.parametrize("cls", ALL, ids=ids)
def test_arguments_bind_in_field_order_by_position_or_keyword_and_are_stored_as_given(cls):
    values = every_field(cls)
    by_position = cls(*values)
    by_keyword = cls(**{name: value for (name, _), value in zip(RECORDS[cls], values)})
    for record in (by_position, by_keyword):
        for (name, _), value in zip(RECORDS[cls], values):
            assert getattr(record, name) is value


@pytest.mark.parametrize("cls", ALL, ids=ids)
def test_mutable_defaults_are_new_for_each_instance(cls):
    first, second = required_only(cls), required_only(cls)
    for name, default in RECORDS[cls]:
        if isinstance(default, (list, dict, RetrievalConfig, OutputConfig)):
            assert getattr(first, name) is not getattr(second, name), name


@pytest.mark.parametrize(
    "cls, field",
    [(Chunk, "metadata"), (Document, "metadata"), (Query, "extra"), (QueryContext, "history"),
     (PromptTemplate, "variables"), (AgentResponse, "chunks"), (AgentConfig, "retrieval"), (AgentConfig, "output")],
)
def test_explicit_none_is_stored_for_a_field_with_a_made_default(cls, field):
    assert getattr(cls(*required_values(cls), **{field: None}), field) is None


@pytest.mark.parametrize("cls", WITH_REQUIRED, ids=ids)
def test_a_missing_required_field_is_a_type_error(cls):
    required = [name for name, default in RECORDS[cls] if default is REQUIRED]
    with pytest.raises(TypeError, match=f"'{required[-1]}'"):
        cls(*required_values(cls)[:-1])


@pytest.mark.parametrize("cls", ALL, ids=ids)
def test_an_unknown_keyword_or_a_surplus_positional_argument_is_a_type_error(cls):
    with pytest.raises(TypeError, match="unexpected keyword argument 'nonsense'"):
        cls(*required_values(cls), nonsense=1)
    with pytest.raises(TypeError):
        cls(*every_field(cls), "one too many")


@pytest.mark.parametrize("cls", ALL, ids=ids)
def test_equality_by_exact_class_and_every_field(cls):
    record = cls(*every_field(cls))
    assert record == record
    assert record == cls(*every_field(cls))
    for index, (name, _) in enumerate(RECORDS[cls]):
        changed = every_field(cls)
        changed[index] = ["different"]
        assert record != cls(*changed), name
    subclass = type("Derived", (cls,), {})
    assert record != subclass(*every_field(cls))
    assert subclass(*every_field(cls)) != record


@pytest.mark.parametrize("cls", ALL, ids=ids)
def test_not_hashable_and_not_ordered(cls):
    record = required_only(cls)
    with pytest.raises(TypeError):
        {record}
    with pytest.raises(TypeError):
        {record: 1}
    with pytest.raises(TypeError):
        record < required_only(cls)


@pytest.mark.parametrize("cls", ALL, ids=ids)
def test_every_field_can_be_reassigned(cls):
    record = required_only(cls)
    for name, _ in RECORDS[cls]:
        setattr(record, name, 42)
        assert getattr(record, name) == 42


def test_text_form_lists_every_field_in_order_with_the_values_text_form():
    chunk = Chunk("c1", "text", "d1", 0.5, {"k": "v"})
    assert repr(chunk) == "Chunk(id='c1', content='text', document_id='d1', score=0.5, metadata={'k': 'v'})"
    assert repr(AgentConfig("a", "p", memory=MemoryConfig())) == (
        "AgentConfig(name='a', prompt_name='p', "
        "retrieval=RetrievalConfig(top_k=20, top_n=5, score_threshold=0.45, min_results=1), "
        "output=OutputConfig(schema=None, mode=<OutputMode.OFF: 'off'>), "
        "memory=MemoryConfig(summary_prompt='memory-summarizer-v1', max_turns_before_summary=6), "
        "stream=False, accept_agent_input=False)"
    )
    assert repr(RouteDecision("k")) == "RouteDecision(key='k', reasoning=None)"


# Each record's module under sorvex.domain.entities and its documentation text (None: it has none of its own).
HOMES = {
    Document: ("document", "A source document before chunking. Value object."),
    Chunk: ("chunk", "A retrieved or indexed text chunk. Value object."),
    MetadataFilter: ("query", "Filter applied to vector store searches. Value object."),
    Query: ("query", "The user's question with optional context. Value object."),
    QueryContext: ("query", "Wraps a Query with session-level context for pipeline/graph execution."),
    RetrievalConfig: ("config", None),
    OutputConfig: ("config", None),
    MemoryConfig: ("config", None),
    AgentConfig: ("config", None),
    RerankerConfig: (
        "reranker_config",
        "Configuration for any reranker.\nSRP: holds reranking parameters. Does NOT execute logic.",
    ),
    PromptTemplate: ("prompt", "A named prompt template with variable placeholders."),
    AgentResponse: ("response", "The final output produced by a RAGAgent run."),
    RouteDecision: ("route", "The routing key and optional reasoning from a router."),
}


@pytest.mark.parametrize("cls", ALL, ids=ids)
def test_module_and_documentation(cls):
    module, doc = HOMES[cls]
    assert cls.__module__ == f"sorvex.domain.entities.{module}"
    assert cls.__qualname__ == cls.__name__
    assert cls.__bases__ == (object,)
    if doc is None:
        # A dataclass without a text of its own shows its signature.
        assert cls.__doc__ is None or cls.__doc__.startswith(f"{cls.__name__}(")
    else:
        assert inspect.getdoc(cls) == doc


# ---- Chunk.with_score ------------------------------------------------------------------------------------


@pytest.mark.parametrize("score", [0.87, 1, "high"], ids=["float", "int", "text"])
def test_with_score_copies_the_chunk_with_the_score_unchanged_and_the_metadata_shared(score):
    chunk = Chunk("c1", "text", "d1", 0.1, {"k": "v"})
    scored = chunk.with_score(score)
    assert scored is not chunk and chunk.score == 0.1
    assert scored.score is score
    assert (scored.id, scored.content, scored.document_id) == (chunk.id, chunk.content, chunk.document_id)
    assert scored.metadata is chunk.metadata
    scored.metadata["added"] = 1
    assert chunk.metadata["added"] == 1


def test_with_score_takes_its_score_by_keyword_and_always_returns_a_plain_chunk():
    class Tagged(Chunk):
        pass

    scored = Tagged("c1", "text", "d1").with_score(score=0.5)
    assert type(scored) is Chunk and scored.score == 0.5
    with pytest.raises(TypeError):
        Chunk("c1", "text", "d1").with_score()
    assert Chunk.with_score.__doc__ is None
    assert list(inspect.signature(Chunk.with_score).parameters) == ["self", "score"]


# ---- copies and pickling -----------------------------------------------------------------------------------


class Answer(BaseModel):
    text: str


# Only classes another process can import by their module path (the library's and pydantic's).
SAMPLES = [
    Document("d1", "Full text.", {"lang": "en"}),
    Chunk("c1", "Part.", "d1", 0.75, {"page": 3}),
    QueryContext(Query("Why?", MetadataFilter(must={"lang": "en"}), "s1", {"x": 1}), "s1",
                 [{"role": "user", "content": "hi"}]),
    AgentConfig("agent", "prompt", RetrievalConfig(top_k=8), OutputConfig(BaseModel, OutputMode.ENFORCE),
                MemoryConfig(), True),
    RerankerConfig(3, 0.5, "m"),
    PromptTemplate("p", "Hello {name}", ["name"]),
    AgentResponse("out", None, [Chunk("c1", "Part.", "d1")], [PipelineWarning(message="w", stage="s")],
                  {"error": "e"}),
    RouteDecision("left", "because"),
]


def test_deepcopy_gives_equal_records_with_nested_values_copied():
    for record in SAMPLES:
        copied = copy.deepcopy(record)
        assert copied == record and copied is not record
    config = AgentConfig("agent", "prompt", output=OutputConfig(Answer, OutputMode.ENFORCE))
    copied = copy.deepcopy(config)
    assert copied == config
    assert copied.retrieval is not config.retrieval
    assert copied.output.mode is OutputMode.ENFORCE and copied.output.schema is Answer
    response = AgentResponse(structured=Answer(text="t"))
    assert copy.deepcopy(response).structured == Answer(text="t")


def test_records_pickled_here_read_back_equal_in_another_process():
    # The records travel by their module paths; the other process imports them from there, and what it
    # pickles comes back equal to the originals.
    payload = base64.b64encode(pickle.dumps(SAMPLES)).decode()
    out = run_python(
        """
        import base64, json, pickle, sys
        records = pickle.loads(base64.b64decode(sys.stdin.read()))
        print(json.dumps([[type(r).__module__, type(r).__qualname__, repr(r)] for r in records]))
        print(base64.b64encode(pickle.dumps(records)).decode())
        """,
        stdin=payload.encode(),
    )
    described, returned = out.splitlines()
    assert json.loads(described) == [[type(r).__module__, type(r).__qualname__, repr(r)] for r in SAMPLES]
    assert pickle.loads(base64.b64decode(returned)) == SAMPLES
