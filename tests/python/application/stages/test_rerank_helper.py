import re

import pytest

from sorvex.domain.entities import Chunk
from sorvex.domain.entities.reranker_config import RerankerConfig
from sorvex.shared.errors import RerankError
from sorvex.shared.result import Err, Ok

from .kit import FakeReranker, chunk

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


@pytest.fixture
def rerank():
    from sorvex.application.reranker_helper import rerank

    return rerank


@pytest.mark.asyncio
async def test_texts_become_inline_chunks_with_fresh_ids(rerank):
    reranker = FakeReranker(Ok([]))
    texts = ["one", "two", "three"]
    await rerank("q", texts, reranker)
    await rerank("q", texts, reranker)
    first, second = (kwargs["chunks"] for _, kwargs in reranker.calls)
    assert [c.content for c in first] == texts
    assert all(type(c) is Chunk and c.document_id == "inline" and c.score == 0.0 and c.metadata == {} for c in first)
    ids = [c.id for c in first + second]
    assert all(UUID4.match(i) for i in ids) and len(set(ids)) == 6


@pytest.mark.parametrize(
    ("config", "limits"), [(None, (5, 0.0)), (RerankerConfig(top_n=3, score_threshold=0.4), (3, 0.4))]
)
@pytest.mark.asyncio
async def test_chunks_pass_unchanged_with_the_limits(rerank, config, limits):
    result = Ok([chunk("a")])
    reranker = FakeReranker(result)
    given = [chunk("a"), chunk("b")]
    assert await rerank("q", given, reranker, config) is result
    ((args, kwargs),) = reranker.calls
    assert args == () and kwargs == {"query": "q", "chunks": given, "top_n": limits[0], "score_threshold": limits[1]}
    assert kwargs["chunks"] is given


@pytest.mark.asyncio
async def test_empty_input_still_calls_and_err_comes_back(rerank):
    failure = Err(RerankError("nope"))
    reranker = FakeReranker(failure)
    assert await rerank(query="q", inputs=[], reranker=reranker) is failure
    assert reranker.calls[0][1]["chunks"] == []


def test_the_helper_is_not_loaded_with_the_package(run_python):
    out = run_python(
        """
        import sys, sorvex.application.stages
        print("sorvex.application.reranker_helper" in sys.modules)
        """
    )
    assert out.split() == ["False"]
