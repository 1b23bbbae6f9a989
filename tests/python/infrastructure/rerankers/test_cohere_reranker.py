"""CohereReranker with the real cohere client (async v2) against the fake /v2/rerank route."""


import pytest

from fakes.cohere import RERANK, error_reply, install, rerank_body
from fakes.server import Reply
from sorvex.domain.entities import Chunk
from sorvex.domain.interfaces.reranker import BaseReranker
from sorvex.infrastructure.rerankers import CohereReranker
from sorvex.shared.errors import RerankError
from sorvex.shared.registry import AdapterRegistry
from sorvex.shared.result import Err, Ok

from ..contract_kit import Vendor, check_cancelled_while_held, check_credential_stays_private, held_route
from .contract import RerankerContract


@pytest.fixture(autouse=True)
def server(fake_server):
    return install(fake_server)


@pytest.fixture
def reranker(server):
    return Vendor(cls=CohereReranker, make=CohereReranker, client="cohere", pip="cohere",
                  connections=server.open_connections)


class TestContract(RerankerContract):
    pass


def chunks(*contents):
    return [Chunk(id=f"c{i}", content=c, document_id="d", score=0.9) for i, c in enumerate(contents)]


def sent(server):
    return [(r.json, r.headers["authorization"]) for r in server.received("POST", RERANK)]


@pytest.mark.asyncio
async def test_request_and_defaults(server):
    reranker = AdapterRegistry.reranker().create("cohere", model="", api_key="", region="ignored")
    assert isinstance(reranker, CohereReranker) and isinstance(reranker, BaseReranker)
    given = chunks("red apple", "green pear", "red car")
    result = await reranker.arerank(query="red apple", chunks=given, top_n=2, score_threshold=0.0)
    assert sent(server) == [
        (
            {"query": "red apple", "documents": ["red apple", "green pear", "red car"], "model": "rerank-english-v3.0",
             "top_n": 2},
            "Bearer co-from-env",
        )
    ]
    assert result == Ok([given[0].with_score(1.0), given[2].with_score(0.5)])
    assert [c.score for c in given] == [0.9, 0.9, 0.9]  # the input chunks keep their scores


@pytest.mark.asyncio
async def test_positional_model_and_key(server):
    await CohereReranker("rerank-v3.5", "co-pos").arerank(query="q", chunks=[], top_n=3)
    assert sent(server) == [({"query": "q", "documents": [], "model": "rerank-v3.5", "top_n": 3}, "Bearer co-pos")]


@pytest.mark.asyncio
async def test_service_order_inclusive_threshold_duplicates_and_no_cut(server):
    given = chunks("a", "b", "c")
    # Not sorted by score, more hits than top_n, one position named twice.
    server.script("POST", RERANK, Reply(200, rerank_body([(2, 0.3), (0, 0.8), (1, 0.29), (2, 0.31)])))
    result = await CohereReranker().arerank(query="q", chunks=given, top_n=1, score_threshold=0.3)
    assert result == Ok([given[2].with_score(0.3), given[0].with_score(0.8), given[2].with_score(0.31)])


@pytest.mark.asyncio
@pytest.mark.parametrize("index", [3, -1])
async def test_a_hit_outside_the_chunk_list_is_an_err(server, index):
    server.script("POST", RERANK, Reply(200, rerank_body([(0, 0.9), (index, 0.8)])))
    result = await CohereReranker().arerank(query="q", chunks=chunks("a", "b", "c"), top_n=3)
    assert isinstance(result, Err) and type(result.error) is RerankError
    assert str(result.error) == f"rerank hit index {index} is outside the 3 chunks sent"


@pytest.mark.asyncio
async def test_service_error_is_err_with_the_clients_text(server):
    import cohere

    reranker = CohereReranker()
    server.script("POST", RERANK, error_reply("too many documents"), error_reply("too many documents"))
    with pytest.raises(cohere.core.api_error.ApiError) as direct:
        await cohere.AsyncClientV2().rerank(query="q", documents=["a"], model="m", top_n=1)
    result = await reranker.arerank(query="q", chunks=chunks("a"), top_n=1)
    assert isinstance(result, Err) and str(result.error) == str(direct.value)


@pytest.mark.asyncio
async def test_cancellation_passes_through(server):
    held = held_route(server, "POST", RERANK, Reply(200, rerank_body([])), lambda: install(server))
    await check_cancelled_while_held(*held, lambda: CohereReranker().arerank(query="q", chunks=chunks("a"), top_n=1))


def test_the_key_stays_out_of_repr_and_pickle():
    check_credential_stays_private(lambda key: CohereReranker(api_key=key))
