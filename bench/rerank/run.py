"""Cross-encoder reranking: sorvex's CrossEncoderReranker against CrossEncoder.predict called directly, and the
event loop's responsiveness while the model scores.

    PYTHONPATH=build/<dir> python bench/rerank/run.py [--repeat 7] [--chunks 100]

Needs torch and sentence-transformers. The model is a small random cross-encoder built here (a 4-layer
BERT, hidden size 128, one label, the packaged MiniLM tokenizer) and saved to a temporary folder, so
nothing is downloaded. Both sides use the same model object: sorvex's `arerank(query, chunks, top_n=10)`
over N chunks against `predict([(query, content), ...])` on a one-worker thread pool plus the same sort,
cut and `Chunk.with_score` written in Python. Goal: ≤ 5% overhead.

Responsiveness: a ticker task sleeps 1 ms at a time while one `arerank` scores; it reports how many ticks
it made and its longest gap. Scoring runs on the reranker's worker, so the loop keeps ticking.
"""

import argparse
import asyncio
import concurrent.futures
import os
import pathlib
import statistics
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tests" / "python" / "infrastructure"))


def build_model(folder):
    import local_models
    import torch
    from transformers import AutoTokenizer, BertConfig, BertForSequenceClassification

    torch.manual_seed(0)
    tokenizer = AutoTokenizer.from_pretrained(local_models.minilm_path())
    config = BertConfig(vocab_size=tokenizer.vocab_size, hidden_size=128, num_hidden_layers=4, num_attention_heads=4,
                        intermediate_size=256, num_labels=1)
    BertForSequenceClassification(config).save_pretrained(folder)
    tokenizer.save_pretrained(folder)
    return str(folder)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--chunks", type=int, default=100)
    args = parser.parse_args()
    try:
        import sentence_transformers  # noqa: F401  (the reranker imports it on its worker)
        import torch  # noqa: F401
    except ImportError as error:
        print(f"skipped: {error}")
        return
    os.environ.setdefault("HF_HUB_OFFLINE", "1")
    from sorvex.domain.entities import Chunk
    from sorvex.infrastructure.rerankers import CrossEncoderReranker
    from sorvex.shared.result import Ok

    folder = build_model(pathlib.Path(tempfile.mkdtemp()) / "cross-encoder")
    chunks = [Chunk(id=f"c{i}", content=f"passage {i} about search, ranking and the weather near lake {i % 13}",
                    document_id="d") for i in range(args.chunks)]
    query = "which passage talks about ranking near lake 7"
    loop = asyncio.new_event_loop()
    reranker = CrossEncoderReranker(folder)
    loop.run_until_complete(reranker.arerank(query=query, chunks=chunks[:2], top_n=1))  # loads the model
    model = reranker._model
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=1)

    async def direct():
        pairs = [(query, c.content) for c in chunks]
        scores = await asyncio.get_running_loop().run_in_executor(pool, lambda: model.predict(pairs).tolist())
        ranked = sorted(zip(chunks, scores), key=lambda p: p[1], reverse=True)[:10]
        return Ok([c.with_score(s) for c, s in ranked if s >= 0.0])

    async def ours():
        return await reranker.arerank(query=query, chunks=chunks, top_n=10)

    assert loop.run_until_complete(ours()) == loop.run_until_complete(direct())
    ours_t, direct_t = [], []
    for _ in range(args.repeat):
        for side, bucket in ((ours, ours_t), (direct, direct_t)):
            start = time.perf_counter_ns()
            loop.run_until_complete(side())
            bucket.append((time.perf_counter_ns() - start) / 1e6)
    o, d = statistics.median(ours_t), statistics.median(direct_t)
    overhead = (o / d - 1) * 100
    print(f"Python {sys.version.split()[0]}; {args.chunks} chunks; medians of {args.repeat} runs")
    print(f"CrossEncoderReranker.arerank  sorvex {o:8.2f} ms [{min(ours_t):.2f}]  direct predict {d:8.2f} ms "
          f"[{min(direct_t):.2f}]  overhead {overhead:+.1f}%")

    async def responsiveness():
        gaps, done = [], asyncio.Event()

        async def ticker():
            last = time.perf_counter()
            while not done.is_set():
                await asyncio.sleep(0.001)
                now = time.perf_counter()
                gaps.append(now - last)
                last = now

        tick = asyncio.ensure_future(ticker())
        start = time.perf_counter()
        await reranker.arerank(query=query, chunks=chunks, top_n=10)
        took = time.perf_counter() - start
        done.set()
        await tick
        return took, gaps

    took, gaps = loop.run_until_complete(responsiveness())
    print(f"while scoring ({took * 1000:.1f} ms): the ticker ticked {len(gaps)} times, longest gap "
          f"{max(gaps) * 1000:.2f} ms")
    met = overhead <= 5 and len(gaps) > 1
    print(f"goal (overhead ≤ 5%, the loop keeps ticking): {'met' if met else 'NOT met'}")


if __name__ == "__main__":
    main()
