import pytest

from sorvex.application.stages import RerankerStage
from sorvex.domain.entities import RetrievalConfig
from sorvex.domain.entities.reranker_config import RerankerConfig
from sorvex.shared.errors import RerankError
from sorvex.shared.events import PipelineWarning
from sorvex.shared.result import Err, Ok

from .kit import FakeReranker, chunk, make_state


def retrieved_state(**config):
    state = make_state(**config)
    state.chunks = [chunk("a", "alpha", 0.1), chunk("b", "beta", 0.2)]
    return state


@pytest.mark.asyncio
async def test_empty_chunks_skip_the_reranker():
    reranker = FakeReranker(Ok([chunk("x")]))
    state = make_state()
    assert await RerankerStage(reranker).run(state) is state
    assert reranker.calls == [] and state.reranker_scores == {} and state.warnings == []


@pytest.mark.parametrize(
    ("stage_config", "retrieval", "expected"),
    [
        (None, RetrievalConfig(), (5, 0.45)),
        (RerankerConfig(), RetrievalConfig(), (5, 0.0)),
        (RerankerConfig(top_n=3, score_threshold=0.7), RetrievalConfig(top_n=9, score_threshold=0.1), (3, 0.7)),
        (None, RetrievalConfig(top_n=2, score_threshold=0.3), (2, 0.3)),
    ],
)
@pytest.mark.asyncio
async def test_limits_come_from_one_source(stage_config, retrieval, expected):
    reranker = FakeReranker(Ok([]))
    state = retrieved_state(retrieval=retrieval)
    own_list = state.chunks
    await RerankerStage(reranker, config=stage_config).run(state)
    ((args, kwargs),) = reranker.calls
    assert args == ()
    assert kwargs == {"query": "What is RAG?", "chunks": own_list, "top_n": expected[0], "score_threshold": expected[1]}
    assert kwargs["chunks"] is own_list


@pytest.mark.asyncio
async def test_ok_replaces_chunks_and_scores():
    kept = [chunk("A", score=0.9), chunk("B", score=0.4)]
    state = retrieved_state()
    state.reranker_scores = {"stale": 1.0}
    await RerankerStage(FakeReranker(Ok(kept))).run(state)
    assert state.chunks is kept
    assert state.reranker_scores == {"A": 0.9, "B": 0.4}


@pytest.mark.asyncio
async def test_a_repeated_id_keeps_the_later_score_and_empty_ok_clears():
    state = retrieved_state()
    await RerankerStage(FakeReranker(Ok([chunk("A", score=0.9), chunk("A", score=0.2)]))).run(state)
    assert state.reranker_scores == {"A": 0.2}
    state.chunks = [chunk("c")]
    await RerankerStage(FakeReranker(Ok([]))).run(state)
    assert state.chunks == [] and state.reranker_scores == {} and state.warnings == []


@pytest.mark.asyncio
async def test_err_warns_and_keeps_retrieval_order():
    state = retrieved_state()
    before = state.chunks
    await RerankerStage(FakeReranker(Err(RerankError("quota")))).run(state)
    assert state.warnings == [PipelineWarning(message="Reranking failed: quota", stage="RerankerStage")]
    assert state.chunks is before and [c.id for c in before] == ["a", "b"]
    assert state.reranker_scores == {}
