"""Checkpoint stores: SqliteCheckpointer and RedisCheckpointer put/get, against the same work written with
the interpreter's sqlite3 module and with raw redis.asyncio commands.

    python bench/checkpoint/run.py [--repeat 7] [--sample-ms 50] [--no-redis]

sorvex must be importable (installed, or PYTHONPATH pointing at a build directory). The SQLite peer does
what the store does, in the same shape: pickle, connect, one statement, commit, close (and unpickle on a
read). The Redis peer awaits SETEX/GET itself with a pickled state, on a redis-server this script starts
on a free loopback port (skipped when redis-server is not on PATH). States are RAGState records of about
2.5 KB and 28 KB pickled. Library and peer run in turn in one event loop; each figure is the best sample,
in microseconds per operation. Goals: library / peer ≤ 1.1 for SQLite and ≤ 1.3 for Redis.
"""

import argparse
import asyncio
import os
import pickle
import platform
import shutil
import socket
import sqlite3
import subprocess
import tempfile
import time

from sorvex.application.graph import RAGState
from sorvex.domain.entities import AgentConfig, Chunk, Query, QueryContext
from sorvex.infrastructure.checkpointers import RedisCheckpointer, SqliteCheckpointer

GOALS = {"sqlite": 1.1, "redis": 1.3}


def rag_state(chunks):
    state = RAGState(
        query_context=QueryContext(query=Query(text="how are checkpoints stored?"), session_id="s"),
        agent_config=AgentConfig(name="bench", prompt_name="rag-v1"),
    )
    state.chunks = [
        Chunk(id=f"chunk-{i}", content=f"{i}: retrieved text of the chunk, " * 4, document_id=f"doc-{i % 7}", score=0.5, metadata={"i": i})
        for i in range(chunks)
    ]
    state.answer = "an answer " * 20
    return state


STATES = {size: rag_state(chunks) for size, chunks in (("2.5 KB", 8), ("28 KB", 141))}


class RawSqlite:
    def __init__(self, path):
        self.path = path

    async def aput(self, thread_id, state):
        data = pickle.dumps(state)
        conn = sqlite3.connect(self.path)
        try:
            conn.execute("INSERT OR REPLACE INTO checkpoints (thread_id, state) VALUES (?, ?)", (thread_id, data))
            conn.commit()
        finally:
            conn.close()

    async def aget(self, thread_id):
        conn = sqlite3.connect(self.path)
        try:
            row = conn.execute("SELECT state FROM checkpoints WHERE thread_id = ?", (thread_id,)).fetchone()
            conn.commit()
        finally:
            conn.close()
        return None if row is None else pickle.loads(row[0])


class RawRedis:
    def __init__(self, client):
        self.client = client

    async def aput(self, thread_id, state):
        await self.client.setex("raw:" + thread_id, 86400, pickle.dumps(state))

    async def aget(self, thread_id):
        value = await self.client.get("raw:" + thread_id)
        return None if value is None else pickle.loads(value)


async def time_ops(store, op, state, runs):
    """Nanoseconds per operation over `runs` operations back to back."""
    start = time.perf_counter_ns()
    if op == "put":
        for _ in range(runs):
            await store.aput("thread", state)
    else:
        for _ in range(runs):
            await store.aget("thread")
    return (time.perf_counter_ns() - start) / runs


async def compare(library, peer, op, state, repeat, sample_ns):
    for store in (library, peer):
        await store.aput("thread", state)
        assert await store.aget("thread") == state
    runs = 1
    while max([await time_ops(s, op, state, runs) for s in (library, peer)]) * runs < sample_ns / 4:
        runs *= 4
    best = {library: float("inf"), peer: float("inf")}
    for _ in range(repeat):
        for store in best:
            best[store] = min(best[store], await time_ops(store, op, state, runs))
    return best[library] / 1000, best[peer] / 1000


def start_redis():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    server = subprocess.Popen(
        ["redis-server", "--bind", "127.0.0.1", "--port", str(port), "--save", "", "--appendonly", "no",
         "--daemonize", "no"],
        stdout=subprocess.DEVNULL,
    )
    deadline = time.monotonic() + 10
    while True:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2) as s:
                s.sendall(b"PING\r\n")
                if s.recv(16).startswith(b"+PONG"):
                    return server, f"redis://127.0.0.1:{port}"
        except OSError:
            pass
        if server.poll() is not None or time.monotonic() > deadline:
            server.kill()
            raise SystemExit("redis-server did not start")
        time.sleep(0.02)


async def main(repeat, sample_ms, with_redis):
    print(f"sorvex checkpoint stores vs the same work by hand, Python {platform.python_version()}, best of {repeat}")
    print(f"{'store':<8}{'state':>8}{'op':>5}{'library µs':>13}{'peer µs':>11}{'library/peer':>15}")
    worst = {}
    pairs = []
    with tempfile.TemporaryDirectory() as tmp:
        ours = SqliteCheckpointer(os.path.join(tmp, "sorvex.db"))
        theirs = SqliteCheckpointer(os.path.join(tmp, "peer.db"))  # same table, written by the peer below
        pairs.append(("sqlite", ours, RawSqlite(theirs._db_path)))
        server = None
        if with_redis and shutil.which("redis-server"):
            server, url = start_redis()
            library = RedisCheckpointer(url=url)
            import redis.asyncio

            pairs.append(("redis", library, RawRedis(redis.asyncio.from_url(url))))
        elif with_redis:
            print("redis: skipped, redis-server is not on PATH")
        try:
            for name, library, peer in pairs:
                for size, state in STATES.items():
                    for op in ("put", "get"):
                        lib_us, peer_us = await compare(library, peer, op, state, repeat, sample_ms * 1_000_000)
                        ratio = lib_us / peer_us
                        worst[name] = max(worst.get(name, 0.0), ratio)
                        print(f"{name:<8}{size:>8}{op:>5}{lib_us:>13.1f}{peer_us:>11.1f}{ratio:>14.2f}×")
        finally:
            for name, library, peer in pairs:
                if name == "redis":
                    await library._redis.aclose()
                    await peer.client.aclose()
            if server is not None:
                server.terminate()
                server.wait(timeout=10)
    sizes = ", ".join(f"{k}: {len(pickle.dumps(v))} B" for k, v in STATES.items())
    print(f"pickled states: {sizes}")
    for name, ratio in worst.items():
        goal = GOALS[name]
        print(f"{name}: worst ratio {ratio:.2f}× (goal ≤ {goal}×): {'met' if ratio <= goal else 'MISSED'}")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=7, help="samples per store; the best one counts")
    parser.add_argument("--sample-ms", type=float, default=50.0, help="length of one sample")
    parser.add_argument("--no-redis", action="store_true", help="SQLite only")
    args = parser.parse_args()
    asyncio.run(main(args.repeat, args.sample_ms, not args.no_redis))
