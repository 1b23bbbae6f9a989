"""SentenceTransformerEmbedder and HuggingFaceEmbedder: construction (the factories' keywords), the worker
that loads the model once and runs every blocking step, retries after a failed load, the exact mean pooling,
and the real models (the packaged MiniLM, a tiny random BERT) under the marker ``torch``."""

import asyncio
import statistics
import threading

import pytest

from sorvex.domain.interfaces.embedder import BaseEmbedder
from sorvex.infrastructure.embedders import HuggingFaceEmbedder, SentenceTransformerEmbedder
from sorvex.shared.errors import EmbeddingError
from sorvex.shared.registry import AdapterRegistry
from sorvex.shared.result import Err, Ok

from .. import local_models
from ..contract_kit import Vendor, check_cancelled_while_held
from .contract import EmbedderContract

LOCAL = [
    (SentenceTransformerEmbedder, "sentence-transformer", "_model", "all-MiniLM-L6-v2"),
    (HuggingFaceEmbedder, "huggingface", "_pipeline", "sentence-transformers/all-MiniLM-L6-v2"),
]


@pytest.mark.parametrize("cls, key, field, default", LOCAL)
def test_construction_loads_nothing_and_takes_the_factories_keywords(cls, key, field, default):
    made = cls()
    assert isinstance(made, BaseEmbedder)
    assert (made._model_name, made._device, getattr(made, field)) == (default, "cpu", None)
    assert made._executor._max_workers == 1
    assert (cls("m", "meta")._model_name, cls("m", "meta")._device) == ("m", "meta")
    create = AdapterRegistry.embedder().create
    # The configuration path passes model and api_key to every embedder: a non-empty model selects the model.
    assert create(key, model="/models/x", api_key="sk")._model_name == "/models/x"
    assert create(key, model="", api_key="")._model_name == default
    assert cls("named", model="chosen")._model_name == "chosen"
    with pytest.raises(TypeError):
        cls("a", "b", "c")
    with pytest.raises(TypeError):
        create(key, dimensions=8)
    assert create(key) is not create(key)


class Pipeline:
    """A stand-in feature-extraction pipeline: text -> [token vectors] (element 0 of the result)."""

    def __init__(self, tokens):
        self.tokens = tokens
        self.threads = []

    def __call__(self, text):
        self.threads.append(threading.get_ident())
        return [self.tokens[text]]


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "token_vectors",
    [
        [[1.0, 2.0], [3.0, 4.0], [5.0, 9.0]],  # -> [3.0, 5.0]
        [[0.1], [0.2], [0.3]],  # exact: 0.2, where a float sum gives 0.20000000000000004
        [[7.25, -1e-7]],  # one token: itself
        [[1, 2.5], [2, 0.5], [4, 1.0]],  # integers: the interpreter's mean
        [[1e300, 1.0], [1e-300, 2.0]],  # exponents too far apart for the fast path
        [[1.0, 2.0, 3.0], [4.0, 5.0]],  # as many columns as the shortest token vector
    ],
)
async def test_mean_pooling_is_statistics_mean_per_column(token_vectors):
    embedder = HuggingFaceEmbedder()
    embedder._pipeline = Pipeline({"t": token_vectors})
    expected = [statistics.mean(column) for column in zip(*token_vectors)]
    result = await embedder.embed_documents(["t"])
    assert result == Ok([expected])
    assert [repr(x) for x in result.value[0]] == [repr(x) for x in expected]


@pytest.mark.asyncio
async def test_the_pipeline_runs_on_the_worker_and_a_malformed_result_is_an_err():
    embedder = HuggingFaceEmbedder()
    pipeline = Pipeline({"a": [[1.0]], "b": [[2.0]]})
    embedder._pipeline = pipeline
    assert await embedder.embed_documents(["a", "b", "a"]) == Ok([[1.0], [2.0], [1.0]])
    assert len(set(pipeline.threads)) == 1 and threading.get_ident() not in pipeline.threads
    pipeline.tokens["bad"] = "not token vectors"
    failure = await embedder.embed_documents(["a", "bad"])
    assert isinstance(failure, Err) and type(failure.error) is EmbeddingError
    assert await embedder.embed_query("b") == Ok([2.0])  # the loaded pipeline stays


@pytest.mark.asyncio
async def test_query_through_documents_and_an_empty_answer():
    class Empty(SentenceTransformerEmbedder):
        async def embed_documents(self, texts):
            return Ok([])

    result = await Empty().embed_query("q")
    assert isinstance(result, Err) and type(result.error) is EmbeddingError


@pytest.mark.asyncio
async def test_cancellation_passes_through_while_the_worker_runs():
    gate, entered = threading.Event(), threading.Event()

    class Slow:
        def __call__(self, text):
            entered.set()
            gate.wait(10)
            return [[[1.0]]]

    embedder = HuggingFaceEmbedder()
    embedder._pipeline = Slow()
    await check_cancelled_while_held(lambda: gate.set, entered.is_set, lambda: embedder.embed_documents(["a"]))


# ---- real models ----------------------------------------------------------------------------------------


@pytest.fixture(scope="session")
def minilm():
    pytest.importorskip("torch")
    return local_models.minilm_path()


@pytest.fixture(scope="session")
def tiny_bert(tmp_path_factory):
    pytest.importorskip("torch")
    return local_models.tiny_bert(tmp_path_factory.mktemp("tiny-bert"))


@pytest.fixture
def embedder(minilm):
    return Vendor(cls=SentenceTransformerEmbedder, make=lambda: SentenceTransformerEmbedder(minilm),
                  client="sentence_transformers", pip="sentence-transformers", client_loaded="call-err",
                  loop_clients=False)


@pytest.mark.torch
class TestContract(EmbedderContract):
    pass


class Counting:
    """Wraps a runtime entry point: counts the constructions and the threads they ran on."""

    def __init__(self, entry):
        self.entry = entry
        self.threads = []

    def __call__(self, *args, **kwargs):
        self.threads.append(threading.get_ident())
        return self.entry(*args, **kwargs)


@pytest.mark.torch
@pytest.mark.asyncio
async def test_sentence_transformer_matches_encode_and_builds_once(minilm, monkeypatch):
    import sentence_transformers

    counting = Counting(sentence_transformers.SentenceTransformer)
    monkeypatch.setattr(sentence_transformers, "SentenceTransformer", counting)
    embedder = SentenceTransformerEmbedder(minilm)
    texts = ["hello world", "", "a longer text about vector search", "hello world"]
    first, second = await asyncio.gather(embedder.embed_documents(texts), embedder.embed_query("hello world"))
    model = counting.entry(minilm, device="cpu")
    direct = model.encode(texts, convert_to_numpy=True).tolist()
    assert first == Ok(direct) and len(direct[0]) == 384
    assert second == Ok(model.encode(["hello world"], convert_to_numpy=True).tolist()[0])
    assert len(counting.threads) == 1 and counting.threads[0] != threading.get_ident()
    assert await embedder.embed_documents([]) == Ok([])
    assert len(counting.threads) == 1
    other = SentenceTransformerEmbedder(minilm)  # two instances never share a model
    await other.embed_query("x")
    assert len(counting.threads) == 2 and other._model is not embedder._model


@pytest.mark.torch
@pytest.mark.asyncio
async def test_huggingface_pools_the_real_pipeline(tiny_bert):
    from transformers import pipeline

    embedder = HuggingFaceEmbedder(tiny_bert)
    assert await embedder.embed_documents([]) == Ok([])
    assert embedder._pipeline is not None  # loaded by the empty call
    texts = ["short", "a much longer text with many more tokens in it"]
    result = await embedder.embed_documents(texts)
    reference = pipeline("feature-extraction", model=tiny_bert, device="cpu")
    expected = [[statistics.mean(col) for col in zip(*reference(t)[0])] for t in texts]
    assert result == Ok(expected)
    assert [len(v) for v in result.value] == [32, 32]


@pytest.mark.torch
@pytest.mark.asyncio
@pytest.mark.parametrize("cls, field", [(SentenceTransformerEmbedder, "_model"), (HuggingFaceEmbedder, "_pipeline")])
async def test_a_model_that_cannot_load_is_an_err_and_is_tried_again(cls, field, minilm, tiny_bert, tmp_path):
    embedder = cls(str(tmp_path / "missing"))
    failure = await embedder.embed_documents(["a"])
    assert isinstance(failure, Err) and type(failure.error) is EmbeddingError
    assert "Install" not in str(failure.error)
    again = await embedder.embed_query("a")  # the load is tried again, and fails again
    assert isinstance(again, Err) and str(again.error) == str(failure.error)
    assert getattr(embedder, field) is None
    embedder._model_name = minilm if cls is SentenceTransformerEmbedder else tiny_bert
    assert isinstance(await embedder.embed_query("a"), Ok)
    assert getattr(embedder, field) is not None
