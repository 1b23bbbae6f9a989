"""Run states (RAGState, IndexingContext), reducer lookup and merge_state."""

import dataclasses
import pickle
from dataclasses import dataclass, field
from typing import Annotated

import pytest

from sorvex.application.graph import IndexingContext, RAGState, append, extend, merge_dict, merge_state, overwrite
from sorvex.application.graph.state import _get_reducer
from sorvex.domain.entities import AgentConfig, Chunk, MetadataFilter, Query, QueryContext
from sorvex.shared.events import PipelineWarning


def rag_state(**fields):
    return RAGState(
        query_context=QueryContext(query=Query(text="what is sorvex?")),
        agent_config=AgentConfig(name="agent", prompt_name="rag-v1"),
        **fields,
    )


def test_rag_state_fields_and_defaults():
    assert [f.name for f in dataclasses.fields(RAGState)] == [
        "query_context",
        "agent_config",
        "metadata_filter",
        "chunks",
        "reranker_scores",
        "answer",
        "structured_answer",
        "stream_gen",
        "low_confidence",
        "retry_count",
        "warnings",
        "parallel_results",
        "extra",
    ]
    state = rag_state()
    assert (state.metadata_filter, state.answer, state.structured_answer, state.stream_gen) == (None, None, None, None)
    assert (state.low_confidence, state.retry_count) == (False, 0)
    containers = (state.chunks, state.reranker_scores, state.warnings, state.parallel_results, state.extra)
    assert containers == ([], {}, [], [], {})
    with pytest.raises(TypeError):
        RAGState(query_context=state.query_context)


def test_indexing_context_fields_and_defaults():
    assert [f.name for f in dataclasses.fields(IndexingContext)] == [
        "collection",
        "documents",
        "chunks",
        "embeddings",
        "warnings",
        "extra",
    ]
    context = IndexingContext("docs")
    containers = (context.documents, context.chunks, context.embeddings, context.warnings, context.extra)
    assert containers == ([], [], [], [], {})


def test_records_share_no_default_containers():
    first, second = rag_state(), rag_state()
    first.warnings.append(PipelineWarning(message="m", stage="s"))
    first.extra["k"] = 1
    assert second.warnings == [] and second.extra == {}
    assert IndexingContext("a").documents is not IndexingContext("a").documents


def test_equality_text_form_and_no_hash():
    state = rag_state(answer="42")
    assert state == rag_state(answer="42") != rag_state(answer="41")
    assert IndexingContext("c") == IndexingContext("c") != state
    assert repr(IndexingContext("c")) == (
        "IndexingContext(collection='c', documents=[], chunks=[], embeddings=[], warnings=[], extra={})"
    )
    assert repr(state).startswith("RAGState(query_context=QueryContext(query=Query(text='what is sorvex?'")
    for record in (state, IndexingContext("c")):
        with pytest.raises(TypeError):
            {record}


@dataclass
class Notes:
    """A caller's own state: a description text before the reducer in the annotation."""

    items: Annotated[list, "collected notes", append] = field(default_factory=list)
    tags: Annotated[dict, merge_dict] = field(default_factory=dict)
    title: Annotated[str, "no reducer here"] = ""
    count: int = 0


@dataclass
class Broken:
    """Declares a type that its module does not define: every field merges with overwrite."""

    items: Annotated[list, extend] = field(default_factory=list)
    other: "Undefined" = None  # noqa: F821


REDUCERS = {
    "RAGState chunks": (RAGState, "chunks", extend),
    "RAGState warnings": (RAGState, "warnings", extend),
    "RAGState parallel_results": (RAGState, "parallel_results", extend),
    "RAGState answer": (RAGState, "answer", overwrite),
    "RAGState extra": (RAGState, "extra", overwrite),
    "not a field": (RAGState, "missing", overwrite),
    "IndexingContext chunks": (IndexingContext, "chunks", overwrite),
    "description then reducer": (Notes, "items", append),
    "metadata without a callable": (Notes, "title", overwrite),
    "unresolvable declaration": (Broken, "items", overwrite),
}


@pytest.mark.parametrize(("cls", "name", "reducer"), list(REDUCERS.values()), ids=list(REDUCERS))
def test_get_reducer(cls, name, reducer):
    assert _get_reducer(cls, name) is reducer


def test_merge_extends_lists_and_overwrites_the_rest():
    a, b = Chunk(id="a", content="A", document_id="d"), Chunk(id="b", content="B", document_id="d")
    base = rag_state(chunks=[a], answer="old", retry_count=3, extra={"base": 1})
    update = rag_state(chunks=[b], answer=None, retry_count=0, extra={"update": 2}, reranker_scores={"b": 0.9})
    base_chunks, update_chunks = base.chunks, update.chunks

    merged = merge_state(RAGState, base, update)

    assert merged is not base and merged is not update and type(merged) is RAGState
    assert merged.chunks == [a, b] and merged.chunks is not base_chunks
    assert base.chunks == [a] and update.chunks == [b] and base.chunks is base_chunks and update.chunks is update_chunks
    assert (merged.answer, merged.retry_count) == (None, 0)
    assert merged.extra is update.extra and merged.reranker_scores is update.reranker_scores
    assert merged.query_context is update.query_context
    assert base.answer == "old" and base.extra == {"base": 1}


def test_merging_a_state_with_itself_doubles_the_lists():
    warning = PipelineWarning(message="m", stage="RetrieverStage")
    state = rag_state(warnings=[warning], parallel_results=[ValueError("x")], answer="a")
    merged = merge_state(RAGState, state, state)
    assert merged.warnings == [warning, warning] and len(merged.parallel_results) == 2
    assert merged.answer == "a" and len(state.warnings) == 1


def test_merge_keeps_the_class_of_base_and_its_extra_attributes():
    class Tagged(RAGState):
        pass

    base = Tagged(query_context=None, agent_config=None)
    base.note = "kept"
    merged = merge_state(RAGState, base, rag_state(answer="x"))
    assert type(merged) is Tagged and merged.note == "kept" and merged.answer == "x"


def test_merge_with_a_caller_dataclass():
    base = Notes(items=["n1"], tags={"a": 1, "b": 2}, title="old", count=2)
    update = Notes(items=["n2"], tags={"b": 3}, title="", count=0)
    merged = merge_state(Notes, base, update)
    assert merged == Notes(items=["n1", ["n2"]], tags={"a": 1, "b": 3}, title="", count=0)
    assert merge_state(Broken, Broken(items=[1]), Broken(items=[2])).items == [2]


def test_merge_errors_propagate_and_change_nothing():
    base, update = rag_state(chunks=["a"]), rag_state(chunks=5)
    with pytest.raises(TypeError, match="Value after \\* must be an iterable, not int"):
        merge_state(RAGState, base, update)
    assert base.chunks == ["a"] and update.chunks == 5
    with pytest.raises(AttributeError):
        merge_state(RAGState, base, object())
    with pytest.raises(TypeError):
        merge_state(object, base, base)


READ_BACK = """
import pickle, sys
state = pickle.load(sys.stdin.buffer)
assert type(state).__module__ == "sorvex.application.graph.state", type(state)
state.retry_count += 1
print(pickle.dumps(state).hex())
"""


def test_a_pickled_state_reads_back_in_another_process(run_python):
    state = rag_state(
        metadata_filter=MetadataFilter(must={"lang": "en"}),
        chunks=[Chunk(id="c1", content="text", document_id="d1", score=0.5)],
        reranker_scores={"c1": 0.5},
        answer="an answer",
        warnings=[PipelineWarning(message="slow", stage="RetrieverStage")],
        extra={"k": [1, 2]},
    )
    back = pickle.loads(bytes.fromhex(run_python(READ_BACK, stdin=pickle.dumps(state))))
    assert back.retry_count == 1
    back.retry_count = 0
    assert back == state and type(back) is RAGState
