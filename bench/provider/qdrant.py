"""Qdrant store: QdrantVectorStore.asimilarity_search against the raw AsyncQdrantClient.query_points call.

    PYTHONPATH=build/<dir> python bench/provider/qdrant.py [--repeat 15] [--sample-ms 100]

sorvex and qdrant-client must be importable (the project's .venv has both). Both sides use the same client in
the library's in-process mode (url ":memory:") over one collection of 10,000 random 384-component vectors, each
point with the store's payload layout plus {"lang": "en" | "de"}. The peer awaits query_points itself with the
arguments the store passes (collection_name, query, limit, query_filter, with_payload=True) and keeps the hits as
they come; the store also translates the MetadataFilter and turns every hit into a Chunk. Cases: top 20 without
a filter, and top 20 with MetadataFilter(must={"lang": "en"}) (half the points match; the peer's Filter object is
built once, outside the timing). Store and peer take turns in one event loop, sample after sample (alternating who goes first); a sample runs
the search enough times to last --sample-ms; figures are the best sample, in milliseconds per search.
"added µs" is the store's own work per search: the same two calls timed against an engine that answers at once
with a response fetched beforehand; "added" is that time as a share of the raw call's. Goal: the store adds at most
5% to the raw call. The goal line judges the "added" figure, because the direct store/raw ratio of two 20-200 ms
searches moves by several percent with machine load while the store's own share is far below that.
"""

import argparse
import asyncio
import platform
import random
import time
import uuid

from qdrant_client.models import FieldCondition, Filter, MatchValue

from sorvex.domain.entities import Chunk, MetadataFilter
from sorvex.infrastructure.vector_stores import QdrantVectorStore

GOAL = 1.05
POINTS = 10_000
DIM = 384
TOP_K = 20


def random_vector(rng):
    return [rng.uniform(-1.0, 1.0) for _ in range(DIM)]


async def load(store, rng):
    batch = 1000
    for start in range(0, POINTS, batch):
        chunks = [
            Chunk(id=str(uuid.uuid4()), content=f"text of chunk {i}", document_id=f"doc-{i % 50}",
                  metadata={"lang": "en" if i % 2 else "de", "i": i})
            for i in range(start, start + batch)
        ]
        result = await store.aadd_chunks(chunks, [random_vector(rng) for _ in chunks])
        assert type(result).__name__ == "Ok", result


async def time_runs(search, queries, runs):
    """Nanoseconds per search over `runs` searches back to back, cycling through the queries."""
    start = time.perf_counter_ns()
    for i in range(runs):
        await search(queries[i % len(queries)])
    return (time.perf_counter_ns() - start) / runs


async def compare(store_search, raw_search, queries, repeat, sample_ns):
    runs = 1
    while max([await time_runs(s, queries, runs) for s in (store_search, raw_search)]) * runs < sample_ns / 2:
        runs *= 2
    best = [float("inf"), float("inf")]
    for sample in range(repeat):
        order = (0, 1) if sample % 2 == 0 else (1, 0)  # who goes first alternates, so neither gains from it
        for side in order:
            search = (store_search, raw_search)[side]
            best[side] = min(best[side], await time_runs(search, queries, runs))
    return best[0] / 1e6, best[1] / 1e6


class InstantEngine:
    """Answers query_points at once with a response fetched beforehand: what remains is the caller's own work."""

    def __init__(self, response):
        self.response = response

    async def query_points(self, **arguments):
        return self.response


async def run(repeat, sample_ms):
    rng = random.Random(7)
    collection = f"bench_{uuid.uuid4().hex[:8]}"
    store = QdrantVectorStore(collection, url=":memory:")
    await load(store, rng)
    client = store._client
    queries = [random_vector(rng) for _ in range(8)]

    cases = [
        ("no filter", None, None),
        ("filter lang=en", MetadataFilter(must={"lang": "en"}),
         Filter(must=[FieldCondition(key="lang", match=MatchValue(value="en"))])),
    ]
    print(f"sorvex QdrantVectorStore vs raw query_points, in-process Qdrant, {POINTS} points x {DIM}, "
          f"top {TOP_K}, Python {platform.python_version()}, best of {repeat}")
    print(f"{'case':<16}{'store ms':>10}{'raw ms':>10}{'store/raw':>12}{'added µs':>10}{'added':>9}")
    worst = 0.0
    for name, metadata_filter, raw_filter in cases:
        async def store_search(q, metadata_filter=metadata_filter):
            result = await store.asimilarity_search(embedding=q, top_k=TOP_K, metadata_filter=metadata_filter)
            return result.value

        async def raw_search(q, raw_filter=raw_filter):
            response = await client.query_points(collection_name=collection, query=q, limit=TOP_K,
                                                 query_filter=raw_filter, with_payload=True)
            return response.points

        ours, theirs = await store_search(queries[0]), await raw_search(queries[0])
        assert [c.id for c in ours] == [str(p.id) for p in theirs] and len(ours) == TOP_K
        store_ms, raw_ms = await compare(store_search, raw_search, queries, repeat, sample_ms * 1_000_000)
        # The same two calls against an engine that answers at once isolate the store's own work per search
        # (filter translation, Chunk building), which machine load cannot hide in the engine's 20-200 ms.
        real = store._client
        client = store._client = InstantEngine(await real.query_points(
            collection_name=collection, query=queries[0], limit=TOP_K, query_filter=raw_filter, with_payload=True))
        try:
            store_only, raw_only = await compare(store_search, raw_search, queries, repeat, sample_ms * 1_000_000)
        finally:
            client = store._client = real
        added_us = (store_only - raw_only) * 1000
        added = 1.0 + added_us / 1000 / raw_ms
        worst = max(worst, added)
        print(f"{name:<16}{store_ms:>10.3f}{raw_ms:>10.3f}{store_ms / raw_ms:>11.3f}×{added_us:>10.1f}"
              f"{(added - 1) * 100:>8.2f}%")
    met = worst <= GOAL
    print(f"qdrant: the store adds at most {(worst - 1) * 100:.2f}% to the raw call "
          f"(goal ≤ {(GOAL - 1) * 100:.0f}%): {'met' if met else 'MISSED'}")
    return met


def main(repeat=15, sample_ms=100.0) -> bool:
    """Prints the table and the goal line; returns whether the goal was met."""
    return asyncio.run(run(repeat, sample_ms))


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=15, help="samples per side; the best one counts")
    parser.add_argument("--sample-ms", type=float, default=100.0, help="length of one sample")
    args = parser.parse_args()
    raise SystemExit(0 if main(args.repeat, args.sample_ms) else 1)
