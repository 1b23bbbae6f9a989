import pytest

from sorvex.application.stages import RetrieverStage
from sorvex.domain.entities import MetadataFilter, RetrievalConfig
from sorvex.shared.errors import RetrievalError
from sorvex.shared.events import PipelineWarning
from sorvex.shared.result import Err, Ok

from .kit import FakeRetriever, chunk, make_state


@pytest.mark.asyncio
async def test_ok_replaces_chunks_with_the_retrievers_own_list():
    found = [chunk("b"), chunk("a")]
    retriever = FakeRetriever(Ok(found))
    state = make_state()
    state.chunks = [chunk("old")]

    assert await RetrieverStage(retriever).run(state) is state
    assert state.chunks is found
    assert state.warnings == []
    assert retriever.calls == [((), {"query": "What is RAG?", "top_k": 20, "metadata_filter": None})]


@pytest.mark.asyncio
async def test_top_k_and_filter_come_from_the_state():
    retriever = FakeRetriever(Ok([]))
    state = make_state(retrieval=RetrievalConfig(top_k=3))
    state.metadata_filter = MetadataFilter(must={"lang": "en"})

    await RetrieverStage(retriever=retriever).run(state)
    assert retriever.calls[0][1] == {"query": "What is RAG?", "top_k": 3, "metadata_filter": state.metadata_filter}
    assert state.chunks == []


class Renamed(RetrieverStage):
    pass


@pytest.mark.asyncio
@pytest.mark.parametrize("stage_class", [RetrieverStage, Renamed])
async def test_err_appends_a_warning_and_empties_the_chunks(stage_class):
    state = make_state()
    earlier = PipelineWarning(message="earlier", stage="X")
    state.warnings.append(earlier)
    state.chunks = [chunk("old")]

    assert await stage_class(FakeRetriever(Err(RetrievalError("index offline")))).run(state) is state
    assert state.warnings == [earlier, PipelineWarning(message="Retrieval failed: index offline", stage="RetrieverStage")]
    assert state.chunks == []


@pytest.mark.asyncio
async def test_a_raising_retriever_leaves_the_state_untouched():
    state = make_state()
    before = [chunk("old")]
    state.chunks = before
    with pytest.raises(ConnectionError):
        await RetrieverStage(FakeRetriever(ConnectionError("down"))).run(state)
    assert state.chunks is before and state.warnings == []
