"""NoOpReranker: filter by the scores chunks carry, order best first, cut; and the rerankers package."""

import math

import pytest

from sorvex.domain.entities import Chunk
from sorvex.domain.interfaces.reranker import BaseReranker
from sorvex.infrastructure.rerankers.noop_reranker import NoOpReranker
from sorvex.shared.registry import AdapterRegistry
from sorvex.shared.result import Ok

from ..contract_kit import Vendor
from .contract import RerankerContract


@pytest.fixture
def reranker():
    return Vendor(cls=NoOpReranker, make=NoOpReranker)


class TestContract(RerankerContract):
    exported = False  # loaded only by an explicit import


def chunks(**scores):
    return [Chunk(id=name, content=name, document_id="doc", score=score) for name, score in scores.items()]


async def ids(chunk_list, top_n, **kwargs):
    result = await NoOpReranker().arerank(query="q", chunks=chunk_list, top_n=top_n, **kwargs)
    assert type(result) is Ok
    return [c.id for c in result.value]


@pytest.mark.asyncio
@pytest.mark.parametrize("top_n, expected", [(2, ["b", "d"]), (3, ["b", "d", "c"]), (10, ["b", "d", "c"]), (0, [])])
async def test_filter_sort_cut(top_n, expected):
    assert await ids(chunks(a=0.2, b=0.9, c=0.5, d=0.9), top_n, score_threshold=0.5) == expected


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "scores, threshold, expected",
    [
        pytest.param(dict(zero=0.0, negative=-0.1, some=0.3), None, ["some", "zero"], id="default-threshold"),
        pytest.param(dict(nan=math.nan, one=1.0), 0.0, ["one"], id="nan-score-never-passes"),
        pytest.param(dict(one=1.0, two=2.0), math.nan, [], id="nan-threshold-keeps-nothing"),
        # Not all floats: ordered by the interpreter's comparison, still stable (1 == 1.0).
        pytest.param(dict(a=1, b=0.5, c=2, d=1.0, e=0), 0.5, ["c", "a", "d", "b"], id="mixed-numbers"),
        pytest.param({}, 0.0, [], id="no-chunks"),
    ],
)
async def test_threshold_cases(scores, threshold, expected):
    kwargs = {} if threshold is None else {"score_threshold": threshold}
    assert await ids(chunks(**scores), 10, **kwargs) == expected


@pytest.mark.asyncio
async def test_returns_the_input_objects_and_leaves_the_input_alone():
    given = chunks(a=0.2, b=0.9, c=0.5)
    before = list(given)
    result = await NoOpReranker(model="m", api_key="k").arerank("q", given, 2)
    assert [id(c) for c in result.value] == [id(given[1]), id(given[2])]
    assert given == before and all(x is y for x, y in zip(given, before))
    assert [c.score for c in given] == [0.2, 0.9, 0.5]


@pytest.mark.asyncio
async def test_argument_checks():
    reranker = NoOpReranker()
    assert isinstance(reranker, BaseReranker)
    with pytest.raises(ValueError, match="top_n must be a non-negative integer, got -1"):
        await reranker.arerank("q", chunks(a=1.0), -1)
    with pytest.raises(TypeError, match="top_n must be an integer, not float"):
        await reranker.arerank("q", chunks(a=1.0), 2.0)
    with pytest.raises(TypeError):
        NoOpReranker("positional")


def test_class_identity():
    assert NoOpReranker.__module__ == "sorvex.infrastructure.rerankers.noop_reranker"
    assert NoOpReranker.__doc__ == "Score-only reranker \u2014 no model required."


def test_noop_is_registered_only_by_an_explicit_import(run_python):
    out = run_python(
        """
        import sys
        import sorvex
        import sorvex.infrastructure.rerankers as rerankers
        from sorvex.shared.registry import AdapterRegistry
        print(rerankers.__all__)
        print("noop" in AdapterRegistry.reranker().names())
        print("sorvex.infrastructure.rerankers.noop_reranker" in sys.modules)
        from sorvex.infrastructure.rerankers.noop_reranker import NoOpReranker
        print(type(AdapterRegistry.reranker().create("noop", model="m", api_key="k")) is NoOpReranker)
        """
    )
    assert out.split("\n")[:4] == ["['CohereReranker', 'CrossEncoderReranker']", "False", "False", "True"]
    assert AdapterRegistry.reranker().create("noop") is not None
