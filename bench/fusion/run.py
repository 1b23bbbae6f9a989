"""Rank fusion and score-only reranking: sorvex's HybridRetriever and NoOpReranker against the same in plain Python.

    PYTHONPATH=build/<dir> python bench/fusion/run.py [--repeat 9] [--sample-ms 40]

Fusion: 3 sub-retrievers (Python `async def`, returning at once) each return N chunks, the lists overlapping by
half; one `aretrieve(query, top_k=N)` runs them through asyncio.gather and fuses by reciprocal rank (k = 60).
The Python side is the same algorithm written as a Python class: asyncio.gather(return_exceptions=True), two
dicts keyed by chunk id, terms 1.0 / (k + rank + 1) summed in met order, a stable sort, `Chunk.with_score`.
Rerank: `arerank(query, chunks, top_n=5, score_threshold=0.3)` over N chunks with random scores, against a
Python filter + sorted(key=score, reverse=True) + slice. Both sides use the library's Chunk and Ok records.

Every figure is microseconds per call; a sample is one asyncio loop awaiting the call M times back to back,
timed with perf_counter_ns; the sides take turns, sample after sample; each cell shows the median and (in
brackets) the best sample. The ratio is Python time / sorvex time. Goal: sorvex faster (ratio > 1).
"""

import argparse
import asyncio
import random
import statistics
import time

from sorvex.domain.entities import Chunk
from sorvex.domain.interfaces.retriever import BaseRetriever
from sorvex.infrastructure.rerankers.noop_reranker import NoOpReranker
from sorvex.infrastructure.retrievers import HybridRetriever
from sorvex.shared.result import Ok


class Fixed(BaseRetriever):
    def __init__(self, chunks):
        self.result = Ok(chunks)

    async def aretrieve(self, query, top_k=20, metadata_filter=None):
        return self.result


class PyHybrid(BaseRetriever):
    def __init__(self, retrievers, k=60):
        self._retrievers, self._k = retrievers, k

    async def aretrieve(self, query, top_k=20, metadata_filter=None):
        outcomes = await asyncio.gather(
            *(r.aretrieve(query, top_k=top_k, metadata_filter=metadata_filter) for r in self._retrievers),
            return_exceptions=True,
        )
        scores, chunks_by_id = {}, {}
        for outcome in outcomes:
            if isinstance(outcome, Ok):
                for rank, chunk in enumerate(outcome.value):
                    scores[chunk.id] = scores.get(chunk.id, 0.0) + 1.0 / (self._k + rank + 1)
                    chunks_by_id[chunk.id] = chunk
        ranked = sorted(scores.items(), key=lambda pair: pair[1], reverse=True)[:top_k]
        return Ok([chunks_by_id[i].with_score(s) for i, s in ranked])


class PyNoOp:
    async def arerank(self, query, chunks, top_n, score_threshold=0.0):
        kept = [c for c in chunks if c.score >= score_threshold]
        kept.sort(key=lambda c: c.score, reverse=True)
        return Ok(kept[:top_n])


def sub_retrievers(n):
    lists = []
    for r in range(3):
        start = r * n // 2
        lists.append(Fixed([Chunk(id=f"c{i}", content=f"chunk {i}", document_id="d") for i in range(start, start + n)]))
    return lists


def timed(make_call, calls):
    async def body():
        start = time.perf_counter_ns()
        for _ in range(calls):
            await make_call()
        return time.perf_counter_ns() - start

    return asyncio.run(body()) / calls / 1000.0


def calibrate(make_call, sample_ms):
    calls = 1
    while True:
        if timed(make_call, calls) * calls >= sample_ms * 1000.0 or calls >= 1 << 20:
            return calls
        calls *= 2


def compare(name, ours, theirs, repeat, sample_ms):
    calls = calibrate(ours, sample_ms)
    a, b = [], []
    for _ in range(repeat):
        a.append(timed(ours, calls))
        b.append(timed(theirs, calls))
    ratio = statistics.median(b) / statistics.median(a)
    print(f"{name:<34} {statistics.median(a):9.2f} [{min(a):8.2f}] {statistics.median(b):9.2f} [{min(b):8.2f}] {ratio:7.2f}x")
    return ratio


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=9)
    parser.add_argument("--sample-ms", type=float, default=40.0)
    args = parser.parse_args()
    print(f"{'case (us per call)':<34} {'sorvex [best]':>20} {'python [best]':>20} {'ratio':>8}")
    ratios = []
    for n in (5, 20, 200):
        subs = sub_retrievers(n)
        ours, theirs = HybridRetriever(subs), PyHybrid(subs)
        assert [(c.id, c.score) for c in asyncio.run(ours.aretrieve("q", top_k=n)).value] == [
            (c.id, c.score) for c in asyncio.run(theirs.aretrieve("q", top_k=n)).value
        ]
        ratios.append(compare(f"fusion, 3 lists of {n}", lambda: ours.aretrieve("q", top_k=n),
                              lambda: theirs.aretrieve("q", top_k=n), args.repeat, args.sample_ms))
    rng = random.Random(7)
    for n in (10, 200):
        chunks = [Chunk(id=f"c{i}", content="x", document_id="d", score=rng.random()) for i in range(n)]
        ours, theirs = NoOpReranker(), PyNoOp()
        assert asyncio.run(ours.arerank("q", chunks, 5, 0.3)).value == asyncio.run(theirs.arerank("q", chunks, 5, 0.3)).value
        ratios.append(compare(f"noop rerank, {n} chunks, top 5", lambda: ours.arerank("q", chunks, 5, 0.3),
                              lambda: theirs.arerank("q", chunks, 5, 0.3), args.repeat, args.sample_ms))
    met = all(r > 1.0 for r in ratios)
    print(f"goal (sorvex faster than the Python version in every case): {'met' if met else 'NOT met'}")


if __name__ == "__main__":
    main()
