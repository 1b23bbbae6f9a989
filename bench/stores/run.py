"""Vector stores on real engines: each store's search against the raw client call, and indexing through the
Indexer against the raw client's batch inserts, in the same run.

    PYTHONPATH=build/<dir> python bench/stores/run.py [--points 10000] [--dim 384] [--searches 30]
        [--engines pgvector,chroma,milvus,qdrant] [--pg-dsn postgresql://postgres@127.0.0.1:PORT/sorvex]

Engines: Chroma's persistent client and Milvus Lite in a temporary folder, Qdrant's in-process mode, and
PostgreSQL with pgvector: the server --pg-dsn (or SORVEX_PG_DSN) names, else a throw-away cluster the script
starts on a free loopback port (as the tests do) and stops at the end.

Search: the same --points random --dim-component vectors are stored once; then store.asimilarity_search and the
raw call the store makes (the same arguments, hits left as the client returns them) take turns for --searches
rounds, alternating who goes first; the figures are medians in milliseconds, and "store/raw" their ratio.
Goal: at most 1.05 for every engine.

Indexing: --points chunks through Indexer.index_chunks (batches of 64, an embedder that returns the prepared
vectors at once) into a fresh collection, against the raw client writing the same records in the same batches.
Figures are chunks per second; "store/raw" is the ratio of the two rates (1.0 = the same speed).
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import glob
import os
import random
import shutil
import signal
import socket
import statistics
import subprocess
import tempfile
import time
import uuid

from sorvex.application.indexer import Indexer
from sorvex.domain.entities import Chunk

GOAL = 1.05
BATCH = 64


class PreparedEmbedder:
    """Hands back the vector prepared for each content text: the indexing figures measure the store alone."""

    def __init__(self, vectors):
        self._vectors = vectors

    async def embed_documents(self, texts):
        from sorvex.shared.result import Ok

        return Ok([self._vectors[t] for t in texts])

    async def embed_query(self, text):
        from sorvex.shared.result import Ok

        return Ok(self._vectors[text])


def make_data(points, dim, seed=7):
    rng = random.Random(seed)
    chunks = [Chunk(id=str(uuid.uuid4()), content=f"chunk {i}", document_id=f"doc-{i % 100}",
                    metadata={"lang": "en" if i % 2 else "de"}) for i in range(points)]
    vectors = [[rng.uniform(-1.0, 1.0) for _ in range(dim)] for _ in range(points)]
    return chunks, vectors


async def timed(call):
    start = time.perf_counter()
    await call()
    return time.perf_counter() - start


async def alternate(store_call, raw_call, rounds):
    ours, theirs = [], []
    for i in range(rounds):
        pair = [(ours, store_call), (theirs, raw_call)]
        for sink, call in pair if i % 2 == 0 else reversed(pair):
            sink.append(await timed(call))
    return statistics.median(ours) * 1e3, statistics.median(theirs) * 1e3


# ---- engines: (store factory for a collection name, raw search, raw batch writer) ----------------------------


def chroma_engine(folder, dim):
    import chromadb

    from sorvex.infrastructure.vector_stores import ChromaVectorStore

    path = os.path.join(folder, "chroma")
    client = chromadb.PersistentClient(path=path)

    def store(name):
        return ChromaVectorStore(name, path=path)

    def raw_search(name, query, top_k):
        collection = client.get_or_create_collection(name=name)

        async def call():
            collection.query(query_embeddings=[query], n_results=top_k, where=None,
                             include=["documents", "metadatas", "distances"])
        return call

    def raw_writer(name):
        collection = client.get_or_create_collection(name=name)

        async def write(chunks, vectors):
            collection.upsert(ids=[c.id for c in chunks], embeddings=vectors, documents=[c.content for c in chunks],
                              metadatas=[{"document_id": c.document_id, **c.metadata} for c in chunks])
        return write

    return store, raw_search, raw_writer


def milvus_engine(folder, dim):
    from sorvex.infrastructure.vector_stores import MilvusVectorStore
    from sorvex.infrastructure.vector_stores.milvus import _MilvusClientManager

    uri = os.path.join(folder, "milvus.db")

    def store(name):
        return MilvusVectorStore(name, uri=uri, dim=dim)

    def client():
        return _MilvusClientManager().get(uri, "")

    def raw_search(name, query, top_k):
        c = client()

        async def call():
            c.search(collection_name=name, data=[query], limit=top_k, filter=None,
                     output_fields=["content", "document_id", "metadata_json"])
        return call

    def raw_writer(name):
        store(name)  # the same collection layout
        c = client()
        import json

        async def write(chunks, vectors):
            c.upsert(collection_name=name, data=[
                {"id": ch.id, "vector": v, "content": ch.content, "document_id": ch.document_id,
                 "metadata_json": json.dumps(ch.metadata), **ch.metadata} for ch, v in zip(chunks, vectors)])
        return write

    return store, raw_search, raw_writer


def qdrant_engine(folder, dim):
    from qdrant_client.models import PointStruct

    from sorvex.infrastructure.vector_stores import QdrantVectorStore
    from sorvex.infrastructure.vector_stores.qdrant import _QdrantClientManager

    def store(name):
        return QdrantVectorStore(name, url=":memory:")

    def client():
        return _QdrantClientManager().get(":memory:", "")

    def raw_search(name, query, top_k):
        c = client()

        async def call():
            await c.query_points(collection_name=name, query=query, limit=top_k, query_filter=None, with_payload=True)
        return call

    def raw_writer(name):
        c = client()
        made = []

        async def write(chunks, vectors):
            if not made:
                await store(name)._ensure_collection(len(vectors[0]))
                made.append(True)
            await c.upsert(collection_name=name, points=[
                PointStruct(id=ch.id, vector=v, payload={"content": ch.content, "document_id": ch.document_id,
                                                         **ch.metadata}) for ch, v in zip(chunks, vectors)])
        return write

    return store, raw_search, raw_writer


def pgvector_engine(dsn):
    import json

    from sorvex.infrastructure.vector_stores import PgVectorStore
    from sorvex.infrastructure.vector_stores.pgvector import _PgPoolManager

    classes = {}

    def store(name):
        classes.setdefault(name, type("Store", (PgVectorStore,), {"TABLE": name}))
        return classes[name](dsn)

    def text(v):
        return "[" + ", ".join(repr(float(x)) for x in v) + "]"

    def raw_search(name, query, top_k):
        holder = {}

        async def call():
            if "pool" not in holder:
                holder["pool"] = await _PgPoolManager().get(dsn, name)
            await holder["pool"].fetch(
                f"SELECT id, content, document_id, metadata, 1 - (embedding <=> $1::vector) AS score FROM {name} "
                f"ORDER BY embedding <=> $1::vector LIMIT $2;", text(query), top_k)
        return call

    def raw_writer(name):
        holder = {}

        async def write(chunks, vectors):
            if "pool" not in holder:
                holder["pool"] = await _PgPoolManager().get(dsn, name)
            await holder["pool"].executemany(
                f"INSERT INTO {name} (id, content, document_id, embedding, metadata) VALUES ($1, $2, $3, $4::vector, "
                f"$5::jsonb) ON CONFLICT (id) DO UPDATE SET content=EXCLUDED.content",
                [(c.id, c.content, c.document_id, text(v), json.dumps(c.metadata)) for c, v in zip(chunks, vectors)])
        return write

    return store, raw_search, raw_writer


@contextlib.contextmanager
def throwaway_postgres():
    """A PostgreSQL cluster of our own with the database "sorvex" and the vector extension; yields its DSN."""
    import asyncpg

    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"), key=lambda p: int(p.split("/")[4]))
    if not found:
        raise RuntimeError("no PostgreSQL server installed (scripts/install_pgvector.sh)")
    bindir = os.path.dirname(found[-1])
    user = {"user": "postgres", "group": "postgres"} if os.geteuid() == 0 else {}
    root = tempfile.mkdtemp(prefix="sorvex-bench-pg-")
    data, sockets = os.path.join(root, "data"), os.path.join(root, "sock")
    os.mkdir(sockets)
    if user:
        shutil.chown(root, "postgres", "postgres")
        shutil.chown(sockets, "postgres", "postgres")
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    server = None
    try:
        subprocess.run([os.path.join(bindir, "initdb"), "-A", "trust", "-U", "postgres", "-D", data],
                       check=True, stdout=subprocess.DEVNULL, cwd=root, **user)
        server = subprocess.Popen([os.path.join(bindir, "postgres"), "-D", data, "-p", str(port), "-k", sockets,
                                   "-c", "listen_addresses=127.0.0.1"], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, cwd=root, start_new_session=True, **user)

        async def prepare():
            for _ in range(600):
                try:
                    conn = await asyncpg.connect(f"postgresql://postgres@127.0.0.1:{port}/postgres")
                    break
                except (OSError, asyncpg.PostgresError):
                    await asyncio.sleep(0.05)
            await conn.execute("CREATE DATABASE sorvex")
            await conn.close()
            conn = await asyncpg.connect(f"postgresql://postgres@127.0.0.1:{port}/sorvex")
            await conn.execute("CREATE EXTENSION IF NOT EXISTS vector")
            await conn.close()

        asyncio.run(prepare())
        yield f"postgresql://postgres@127.0.0.1:{port}/sorvex"
    finally:
        if server is not None:
            server.send_signal(signal.SIGINT)
            server.wait(timeout=30)
        shutil.rmtree(root, ignore_errors=True)


# ---- the run ----------------------------------------------------------------------------------------------------


async def bench_engine(label, engine, chunks, vectors, searches):
    store_of, raw_search, raw_writer = engine
    name = f"b_{uuid.uuid4().hex[:10]}"
    lookup = {c.content: v for c, v in zip(chunks, vectors)}

    # indexing: the Indexer over the store, then the raw batches into another collection
    indexer = Indexer(PreparedEmbedder(lookup), store_of(name), batch_size=BATCH)
    start = time.perf_counter()
    result = await indexer.index_chunks(chunks)
    ours = len(chunks) / (time.perf_counter() - start)
    assert type(result).__name__ == "Ok", result
    write = raw_writer(name + "_raw")
    start = time.perf_counter()
    for i in range(0, len(chunks), BATCH):
        await write(chunks[i:i + BATCH], vectors[i:i + BATCH])
    theirs = len(chunks) / (time.perf_counter() - start)

    # search on the store's collection
    store = store_of(name)
    query = vectors[0]
    raw = raw_search(name, query, 10)

    async def via_store():
        r = await store.asimilarity_search(embedding=query, top_k=10)
        assert type(r).__name__ == "Ok", r

    for _ in range(3):  # warm both paths
        await via_store()
        await raw()
    s_ms, r_ms = await alternate(via_store, raw, searches)
    return label, s_ms, r_ms, ours, theirs


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--points", type=int, default=10_000)
    parser.add_argument("--dim", type=int, default=384)
    parser.add_argument("--searches", type=int, default=30)
    parser.add_argument("--engines", default="pgvector,chroma,milvus,qdrant")
    parser.add_argument("--pg-dsn", default=os.environ.get("SORVEX_PG_DSN", ""))
    args = parser.parse_args()
    os.environ.setdefault("ANONYMIZED_TELEMETRY", "False")

    chunks, vectors = make_data(args.points, args.dim)
    folder = tempfile.mkdtemp(prefix="sorvex-bench-stores-")
    rows = []
    with contextlib.ExitStack() as stack:
        if "pgvector" in args.engines.split(",") and not args.pg_dsn:
            args.pg_dsn = stack.enter_context(throwaway_postgres())
        run_engines(args, folder, chunks, vectors, rows)
    print_rows(args, rows)


def run_engines(args, folder, chunks, vectors, rows):
    try:
        for label in args.engines.split(","):
            engine = {"chroma": lambda: chroma_engine(folder, args.dim),
                      "milvus": lambda: milvus_engine(folder, args.dim),
                      "qdrant": lambda: qdrant_engine(folder, args.dim),
                      "pgvector": lambda: pgvector_engine(args.pg_dsn)}[label]()
            rows.append(asyncio.run(bench_engine(label, engine, chunks, vectors, args.searches)))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def print_rows(args, rows):
    print(f"\n{args.points} x {args.dim} vectors; search top 10, medians of {args.searches}; indexing in batches of {BATCH}")
    print(f"{'engine':<10}{'store ms':>10}{'raw ms':>10}{'store/raw':>11}   {'index/s':>10}{'raw/s':>10}{'store/raw':>11}")
    for label, s_ms, r_ms, ours, theirs in rows:
        print(f"{label:<10}{s_ms:>10.2f}{r_ms:>10.2f}{s_ms / r_ms:>11.3f}   {ours:>10.0f}{theirs:>10.0f}{ours / theirs:>11.3f}")
    worst = max((s / r for _, s, r, _, _ in rows), default=0.0)
    print(f"goal: search store/raw <= {GOAL}: {'met' if worst <= GOAL else 'NOT met'} (worst {worst:.3f})")


if __name__ == "__main__":
    main()
