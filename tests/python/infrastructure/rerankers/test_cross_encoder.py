"""CrossEncoderReranker: ordering, cut and threshold over the scores, the worker that loads the model once and
scores off the event loop, retries after a failed load, and a real tiny cross-encoder under the marker
``torch``."""

import asyncio
import json
import threading

import pytest

from sorvex.domain.entities import Chunk
from sorvex.domain.interfaces.reranker import BaseReranker
from sorvex.infrastructure.rerankers import CrossEncoderReranker
from sorvex.shared.errors import RerankError
from sorvex.shared.registry import AdapterRegistry
from sorvex.shared.result import Err, Ok

from .. import local_models
from ..contract_kit import Vendor, check_cancelled_while_held
from .contract import RerankerContract


def chunks(*contents):
    return [Chunk(id=f"c{i}", content=c, document_id="d", score=-5.0) for i, c in enumerate(contents)]


class Scorer:
    """A stand-in model: predict returns the given scores (or raises) and records its threads and pairs."""

    def __init__(self, scores=None, error=None):
        self.scores = scores
        self.error = error
        self.pairs = []
        self.threads = []

    def predict(self, pairs):
        self.threads.append(threading.get_ident())
        self.pairs.append(pairs)
        if self.error is not None:
            raise self.error
        return self.scores if self.scores is not None else [float(len(b)) for _, b in pairs]


def reranker_with(model):
    reranker = CrossEncoderReranker()
    reranker._model = model
    return reranker


@pytest.fixture
def reranker():
    # A stand-in model here; the real tiny cross-encoder is tested below under the marker torch. The runtime
    # is imported on the worker at the first call, not at construction (its install message is tested below).
    return Vendor(cls=CrossEncoderReranker, make=lambda: reranker_with(Scorer()), client="sentence_transformers",
                  pip="sentence-transformers", client_loaded="call-err")


class TestContract(RerankerContract):
    pass


def test_construction_loads_nothing_and_ignores_the_readers_keywords():
    made = AdapterRegistry.reranker().create("cross-encoder", model="rerank-x", api_key="k")
    assert isinstance(made, CrossEncoderReranker) and isinstance(made, BaseReranker)
    assert (made._model_name, made._device, made._model) == ("cross-encoder/ms-marco-MiniLM-L-6-v2", "cpu", None)
    assert made._executor._max_workers == 1
    assert CrossEncoderReranker("m", "meta")._model_name == "m"


@pytest.mark.asyncio
async def test_empty_chunks_need_no_model():
    reranker = CrossEncoderReranker("/no/such/model")
    assert await reranker.arerank(query="q", chunks=[], top_n=3) == Ok([])
    assert reranker._model is None


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "scores, top_n, threshold, expected",
    [
        ([0.2, 0.9, 0.5], 2, 0.0, [(1, 0.9), (2, 0.5)]),  # best first, cut to top_n
        ([0.2, 0.9, 0.5], 0, 0.0, []),  # top_n 0: scored, nothing kept
        ([0.2, 0.9, 0.5], 10, 0.5, [(1, 0.9), (2, 0.5)]),  # the threshold is inclusive
        ([-1.0, 0.3, -0.1], 5, 0.0, [(1, 0.3)]),  # negative scores fall below the default threshold
        ([0.4, 0.7, 0.4, 0.7], 4, 0.0, [(1, 0.7), (3, 0.7), (0, 0.4), (2, 0.4)]),  # ties keep input order
        ([0.9, 0.8], 5, 0.0, [(0, 0.9), (1, 0.8)]),  # fewer scores than chunks: the rest take no part
        ([float("nan"), 0.1, 0.2], 5, -1.0, [(2, 0.2), (1, 0.1)]),  # NaN sorts last and fails the threshold
    ],
)
async def test_order_cut_and_threshold(scores, top_n, threshold, expected):
    given = chunks("a", "bb", "ccc", "dddd")[: max(len(scores), 3)]
    scorer = Scorer(scores)
    result = await reranker_with(scorer).arerank(query="q", chunks=given, top_n=top_n, score_threshold=threshold)
    assert result == Ok([given[i].with_score(s) for i, s in expected])
    assert scorer.pairs == [[("q", c.content) for c in given]]
    assert [c.score for c in given] == [-5.0] * len(given)


@pytest.mark.asyncio
async def test_scoring_runs_on_the_worker_and_the_loop_keeps_running():
    gate = threading.Event()
    ticks = []

    class Slow(Scorer):
        def predict(self, pairs):
            gate.wait(10)
            return super().predict(pairs)

    scorer = Slow()

    async def ticker():
        while not gate.is_set():
            ticks.append(1)
            await asyncio.sleep(0.005)
            if len(ticks) == 5:
                gate.set()

    result, _ = await asyncio.gather(reranker_with(scorer).arerank(query="q", chunks=chunks("a"), top_n=1), ticker())
    assert isinstance(result, Ok) and len(ticks) >= 5
    assert scorer.threads[0] != threading.get_ident()


@pytest.mark.asyncio
async def test_a_failing_predict_is_an_err_and_the_model_stays():
    scorer = Scorer(error=RuntimeError("scoring broke"))
    reranker = reranker_with(scorer)
    result = await reranker.arerank(query="q", chunks=chunks("a"), top_n=1)
    assert isinstance(result, Err) and type(result.error) is RerankError and str(result.error) == "scoring broke"
    assert reranker._model is scorer


@pytest.mark.asyncio
@pytest.mark.parametrize("top_n, error", [(-1, ValueError), (1.5, TypeError)])
async def test_a_bad_top_n_is_refused(top_n, error):
    with pytest.raises(error, match="top_n"):
        await reranker_with(Scorer()).arerank(query="q", chunks=chunks("a"), top_n=top_n)


@pytest.mark.asyncio
async def test_cancellation_passes_through():
    gate, entered = threading.Event(), threading.Event()

    class Slow(Scorer):
        def predict(self, pairs):
            entered.set()
            gate.wait(10)
            return [0.0]

    reranker = reranker_with(Slow())
    await check_cancelled_while_held(
        lambda: gate.set, entered.is_set, lambda: reranker.arerank(query="q", chunks=chunks("a"), top_n=1)
    )


def test_install_message_on_every_call_without_the_library(run_python):
    out = run_python(
        """
        import asyncio, sys
        sys.modules["sentence_transformers"] = None
        from sorvex.domain.entities import Chunk
        from sorvex.infrastructure.rerankers import CrossEncoderReranker

        async def main():
            reranker = CrossEncoderReranker()
            given = [Chunk(id="a", content="a", document_id="d")]
            for _ in range(2):
                result = await reranker.arerank(query="q", chunks=given, top_n=1)
                print(type(result).__name__, type(result.error).__name__, result.error)

        asyncio.run(main())
        """
    )
    line = "Err RerankError Install 'sentence-transformers' to use CrossEncoderReranker."
    assert out.splitlines() == [line, line]


# ---- a real tiny cross-encoder --------------------------------------------------------------------------


@pytest.fixture(scope="session")
def tiny_cross_encoder(tmp_path_factory):
    pytest.importorskip("torch")
    return local_models.tiny_cross_encoder(tmp_path_factory.mktemp("tiny-cross-encoder"))


@pytest.mark.torch
@pytest.mark.asyncio
async def test_real_cross_encoder_scores_like_predict_and_loads_once(tiny_cross_encoder, monkeypatch):
    import sentence_transformers

    built = []
    real = sentence_transformers.CrossEncoder

    def counting(*args, **kwargs):
        built.append(threading.get_ident())
        return real(*args, **kwargs)

    monkeypatch.setattr(sentence_transformers, "CrossEncoder", counting)
    reranker = CrossEncoderReranker(tiny_cross_encoder)
    given = chunks("the cat sat", "dogs bark loudly", "a cat and a dog", "weather today")
    first, second = await asyncio.gather(
        reranker.arerank(query="cat", chunks=given, top_n=4, score_threshold=-1e9),
        reranker.arerank(query="dog", chunks=given, top_n=2, score_threshold=-1e9),
    )
    assert len(built) == 1 and built[0] != threading.get_ident()
    scores = real(tiny_cross_encoder, device="cpu").predict([("cat", c.content) for c in given]).tolist()
    order = sorted(range(4), key=lambda i: -scores[i])
    assert first == Ok([given[i].with_score(scores[i]) for i in order])
    assert isinstance(second, Ok) and len(second.value) == 2
    assert json.dumps([c.score for c in first.value])  # plain floats


@pytest.mark.torch
@pytest.mark.asyncio
async def test_a_model_that_cannot_load_is_an_err_and_is_tried_again(tiny_cross_encoder, tmp_path):
    reranker = CrossEncoderReranker(str(tmp_path / "missing"))
    failure = await reranker.arerank(query="q", chunks=chunks("a"), top_n=1)
    assert isinstance(failure, Err) and type(failure.error) is RerankError and "Install" not in str(failure.error)
    assert reranker._model is None
    reranker._model_name = tiny_cross_encoder
    assert isinstance(await reranker.arerank(query="q", chunks=chunks("a"), top_n=1), Ok)
