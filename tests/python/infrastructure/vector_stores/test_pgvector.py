"""PgVectorStore and _PgPoolManager against a real PostgreSQL server with pgvector (fixture pg_dsn)."""

import asyncio
import errno
import os
import signal
import socket
import threading
import time
import uuid

import pytest

import sorvex.infrastructure
from sorvex.domain.entities import Chunk, MetadataFilter
from sorvex.domain.interfaces.vector_store import VectorStoreAdapter
from sorvex.infrastructure.vector_stores import PgVectorStore
from sorvex.infrastructure.vector_stores.pgvector import DEFAULT_DSN, _build_pgvector_where, _PgPoolManager
from sorvex.shared.errors import VectorStoreError
from sorvex.shared.registry import AdapterRegistry
from sorvex.shared.result import Err, Ok

from ..contract_kit import Vendor, check_credential_stays_private, loop_clients, loops_leave_nothing
from .contract import VectorStoreContract


def store_class(table=None):
    return type("Store", (PgVectorStore,), {"TABLE": f"t_{uuid.uuid4().hex[:12]}" if table is None else table})


async def table_rows(dsn, table):
    import asyncpg

    conn = await asyncpg.connect(dsn)
    try:
        return [tuple(r) for r in await conn.fetch(f"SELECT id, content, document_id FROM {table} ORDER BY id")]
    finally:
        await conn.close()


def server_connections(dsn):
    """The number of client connections the server has open now, besides the one asking."""
    import asyncpg

    async def count():
        conn = await asyncpg.connect(dsn)
        try:
            return await conn.fetchval("SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'client backend' "
                                       "AND pid <> pg_backend_pid()")
        finally:
            await conn.close()

    return asyncio.run(count())


@pytest.fixture
def vector_store(pg_dsn, request):
    # The client library is loaded by the first operation, not by the constructor: its message is tested below.
    return Vendor(cls=PgVectorStore, make=lambda: store_class()(pg_dsn), client="asyncpg", pip="asyncpg",
                  client_loaded="call-err", connections=lambda: server_connections(pg_dsn),
                  crowded=lambda: store_class()(request.getfixturevalue("pg_few_dsn")))


class TestContract(VectorStoreContract):
    pass


def test_class_shape_registration_and_settings(monkeypatch):
    assert issubclass(PgVectorStore, VectorStoreAdapter)
    assert PgVectorStore.TABLE == "sorvex_chunks"
    assert AdapterRegistry.vector_store().has("pgvector")
    assert DEFAULT_DSN == "postgresql://localhost:5432/sorvex"  # no user, no password
    assert type(_PgPoolManager).__name__ == "SingletonMeta" and _PgPoolManager.__bases__ == (object,)
    monkeypatch.delenv("SORVEX_PG_DSN", raising=False)
    assert PgVectorStore(collection="ignored", url="ignored")._dsn == DEFAULT_DSN
    monkeypatch.setenv("SORVEX_PG_DSN", "postgresql://app@db.internal/rag")
    assert PgVectorStore()._dsn == "postgresql://app@db.internal/rag"
    assert PgVectorStore("postgresql://x@h/d")._dsn == "postgresql://x@h/d"


@pytest.mark.parametrize("f, clause, params", [
    (None, "", []),
    (MetadataFilter(), "", []),
    (MetadataFilter(must={"lang": "en"}, must_not={"archived": True}, should={"tier": "gold", "topic": "db"}),
     "metadata @> $1::jsonb AND NOT (metadata @> $2::jsonb) AND (metadata @> $3::jsonb OR metadata @> $4::jsonb)",
     ['{"lang": "en"}', '{"archived": true}', '{"tier": "gold"}', '{"topic": "db"}']),
    (MetadataFilter(should={"tier": "gold"}), "(metadata @> $1::jsonb)", ['{"tier": "gold"}']),
    (MetadataFilter(must={"quote": "it's \"x\"; DROP TABLE t"}), "metadata @> $1::jsonb",
     ['{"quote": "it\'s \\"x\\"; DROP TABLE t"}']),
])
def test_where_clause_binds_every_value(f, clause, params):
    assert _build_pgvector_where(f) == (clause, params)


@pytest.mark.asyncio
async def test_filter_values_with_sql_in_them_are_only_values(pg_dsn):
    store = store_class()(pg_dsn)
    hostile = "x') OR 1=1 --"
    chunks = [Chunk(id="a", content="A", document_id="d", metadata={"k": hostile}),
              Chunk(id="b", content="B", document_id="d", metadata={"k": "other"})]
    assert await store.aadd_chunks(chunks, [[1.0, 0.0], [0.0, 1.0]]) == Ok(["a", "b"])
    found = await store.asimilarity_search([1.0, 0.0], metadata_filter=MetadataFilter(must={"k": hostile}))
    assert [c.id for c in found.value] == ["a"]


@pytest.mark.asyncio
@pytest.mark.parametrize("table", ["chunks; DROP TABLE x", "a b", "1abc", "x\"y", "", "s.t.u", "a" * 64])
async def test_a_table_name_that_is_not_a_plain_name_is_refused_before_any_statement(pg_dsn, table):
    store = store_class(table)(pg_dsn)
    result = await store.aadd_chunks([Chunk(id="a", content="A", document_id="d")], [[1.0]])
    assert isinstance(result, Err) and isinstance(result.error, VectorStoreError)
    assert "Invalid table name" in str(result.error)


@pytest.mark.asyncio
async def test_schema_qualified_table_and_server_errors(pg_dsn):
    store = store_class(f"public.t_{uuid.uuid4().hex[:12]}")(pg_dsn)
    assert await store.aadd_chunks([Chunk(id="a", content="A", document_id="d")], [[1.0, 0.0]]) == Ok(["a"])
    wrong = await store.asimilarity_search([1.0, 0.0, 0.0])
    assert isinstance(wrong, Err) and "different vector dimensions" in str(wrong.error)
    negative = await store.asimilarity_search([1.0, 0.0], top_k=-1)
    assert isinstance(negative, Err) and "LIMIT must not be negative" in str(negative.error)


@pytest.mark.asyncio
async def test_a_batch_with_a_value_without_json_form_writes_nothing(pg_dsn):
    cls = store_class()
    store = cls(pg_dsn)
    chunks = [Chunk(id="ok", content="A", document_id="d"),
              Chunk(id="bad", content="B", document_id="d", metadata={"when": object()})]
    result = await store.aadd_chunks(chunks, [[1.0], [1.0]])
    assert isinstance(result, Err) and "not JSON serializable" in str(result.error)
    assert await store.asimilarity_search([1.0]) == Ok([])  # the rows are built before anything is sent


@pytest.mark.asyncio
async def test_metadata_round_trip_and_duplicate_ids_in_one_batch(pg_dsn):
    cls = store_class()
    store = cls(pg_dsn)
    meta = {"n": 2, "f": 2.5, "ok": True, "none": None, "tags": ["x", "y"], "nested": {"k": "v"}, "é": "ü"}
    added = await store.aadd_chunks([Chunk(id="a", content="A", document_id="d", metadata=meta),
                                     Chunk(id="a", content="A2", document_id="d2", metadata={})],
                                    [[1.0, 0.0], [0.0, 1.0]])
    assert added == Ok(["a", "a"])  # the later row of the batch replaces the earlier one
    assert await table_rows(pg_dsn, cls.TABLE) == [("a", "A2", "d2")]
    added = await store.aadd_chunks([Chunk(id="m", content="M", document_id="d", metadata=meta)], [[1.0, 0.0]])
    assert added == Ok(["m"])
    found = await store.asimilarity_search([1.0, 0.0], metadata_filter=MetadataFilter(must={"nested": {"k": "v"}}))
    assert [(c.id, c.metadata) for c in found.value] == [("m", meta)]


# ---- pools belong to event loops ------------------------------------------------------------------------------


def test_consecutive_event_loops_each_get_a_working_pool(pg_dsn):
    cls = store_class()
    store = cls(pg_dsn)
    pools = []

    async def call(operation):
        result = await operation
        pools.append(loop_clients()[(_PgPoolManager(), pg_dsn, cls.TABLE)])  # kept by the running loop
        return result

    first = asyncio.run(call(store.aadd_chunks([Chunk(id="a", content="A", document_id="d")], [[1.0, 0.0]])))
    second = asyncio.run(call(store.asimilarity_search([1.0, 0.0])))  # a new loop: the first loop's pool is unusable
    third = asyncio.run(call(store.adelete(["a"])))
    assert first == Ok(["a"]) and [c.id for c in second.value] == ["a"] and third == Ok(None)
    # Each loop made its own pool and terminated it when asyncio.run closed the loop.
    assert len({id(pool) for pool in pools}) == 3 and all(pool._closed for pool in pools)


def test_threads_with_their_own_loops_share_the_store(pg_dsn):
    store = store_class()(pg_dsn)
    results, barrier = {}, threading.Barrier(4)

    def work(n):
        async def run():
            barrier.wait()
            added = await store.aadd_chunks([Chunk(id=f"t{n}", content="T", document_id="d")], [[1.0, float(n)]])
            found = await store.asimilarity_search([1.0, 0.0], top_k=10)
            return added, found

        results[n] = asyncio.run(run())

    threads = [threading.Thread(target=work, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    for n in range(4):
        added, found = results[n]
        assert added == Ok([f"t{n}"]) and isinstance(found, Ok), results[n]


@pytest.mark.asyncio
async def test_the_manager_keeps_one_pool_per_loop_dsn_and_table(pg_dsn):
    manager = _PgPoolManager()
    one = await manager.get(pg_dsn, "t_pool_a")
    assert await manager.get(pg_dsn, "t_pool_a") is one
    assert await manager.get(pg_dsn, "t_pool_b") is not one
    both = await asyncio.gather(manager.get(pg_dsn, "t_pool_c"), manager.get(pg_dsn, "t_pool_c"))
    assert both[0] is both[1]


def test_a_pool_that_fails_to_get_ready_fails_every_caller_waiting_and_the_next_tries_again(pg_dsn):
    schema = f"s_{uuid.uuid4().hex[:12]}"
    store = store_class(f"{schema}.chunks")(pg_dsn)

    async def main():
        at_once = await asyncio.gather(*(store.asimilarity_search([1.0]) for _ in range(5)))
        conn = await asyncpg.connect(pg_dsn)
        try:
            await conn.execute(f"CREATE SCHEMA {schema}")
        finally:
            await conn.close()
        return at_once, await store.asimilarity_search([1.0])

    asyncpg = pytest.importorskip("asyncpg")
    with loops_leave_nothing():
        at_once, later = asyncio.run(main())
    assert [str(result.error) for result in at_once] == [f'schema "{schema}" does not exist'] * 5
    assert later == Ok([])


def test_a_caller_cancelled_while_the_loops_pool_is_made_leaves_it_to_the_others(pg_dsn):
    store = store_class()(pg_dsn)

    async def main():
        calls = [asyncio.ensure_future(store.asimilarity_search([1.0])) for _ in range(3)]
        await asyncio.sleep(0)  # each call is waiting for the loop's pool, still connecting
        calls[0].cancel()
        return await asyncio.gather(*calls, return_exceptions=True)

    with loops_leave_nothing():
        cancelled, *others = asyncio.run(main())
    assert isinstance(cancelled, asyncio.CancelledError) and others == [Ok([]), Ok([])]


def test_a_loop_closing_while_a_connection_is_still_taken_drops_it_at_once(pg_dsn, monkeypatch):
    """The loop terminates its pools as it closes: a connection the application still holds is dropped at once,
    where a pool's graceful close would wait for it to come back until the closing deadline (an hour here)."""
    monkeypatch.setattr(sorvex.infrastructure._LoopClients, "close_timeout", 3600)
    cls = store_class()
    store = cls(pg_dsn)
    before = server_connections(pg_dsn)
    closed = []

    def work():
        loop = asyncio.new_event_loop()
        assert loop.run_until_complete(store.asimilarity_search([1.0])) == Ok([])

        async def take():
            return await loop_clients()[(_PgPoolManager(), pg_dsn, cls.TABLE)].acquire()

        taken = loop.run_until_complete(take())  # never given back
        loop.run_until_complete(loop.shutdown_asyncgens())
        loop.close()
        closed.append(loop.is_closed())
        del taken

    with loops_leave_nothing():
        worker = threading.Thread(target=work, daemon=True)
        worker.start()
        worker.join(30)
        assert closed == [True], "the loop's close waited for the connection still taken"
    deadline = time.monotonic() + 10
    while server_connections(pg_dsn) > before and time.monotonic() < deadline:
        time.sleep(0.05)
    assert server_connections(pg_dsn) <= before


def test_a_process_exits_cleanly_with_open_pools_and_a_missing_library_is_explained(run_python, pg_dsn):
    out = run_python(f"""
        import asyncio, sys
        from sorvex.domain.entities import Chunk
        from sorvex.infrastructure.vector_stores import PgVectorStore
        class S(PgVectorStore): TABLE = "t_exit_check"
        print(asyncio.run(S({pg_dsn!r}).aadd_chunks([Chunk(id="x", content="X", document_id="d")], [[1.0]])))
        """)
    assert out.strip() == "Ok(value=['x'])"
    out = run_python(f"""
        import asyncio, sys
        sys.modules["asyncpg"] = None
        from sorvex.infrastructure.vector_stores import PgVectorStore
        store = PgVectorStore({pg_dsn!r})
        r = asyncio.run(store.asimilarity_search([1.0]))
        print(type(r.error).__name__, r.error)
        """)
    assert out.strip() == "VectorStoreError Install 'asyncpg' to use PgVectorStore."


def test_the_statement_bound_is_a_setting():
    assert PgVectorStore("postgresql://x@h/d")._command_timeout == 30.0
    assert PgVectorStore("postgresql://x@h/d", command_timeout=2)._command_timeout == 2.0
    assert PgVectorStore("postgresql://x@h/d", command_timeout=None)._command_timeout is None
    for wrong, error in ((0, ValueError), (-1.5, ValueError), (float("inf"), ValueError), (float("nan"), ValueError),
                         ("30", TypeError), (True, TypeError)):
        with pytest.raises(error, match="command_timeout"):
            PgVectorStore("postgresql://x@h/d", command_timeout=wrong)


MESSAGE = "The PostgreSQL server did not answer within 0.5 s (command_timeout); the statement may still take effect"


async def answer_or_none(call):
    """The call's result, or None when it is still waiting after 30 s (left running: cancelling a statement
    that waits for a server that does not answer waits as well)."""
    task = asyncio.ensure_future(call)
    done, _ = await asyncio.wait({task}, timeout=30)
    return task.result() if done else None


class Stopped:
    """Stops a server process (SIGSTOP) for the `with` block and lets it go on after it, also after a failure."""

    def __init__(self, pid):
        self.pid = pid

    def __enter__(self):
        os.kill(self.pid, signal.SIGSTOP)
        return self

    def __exit__(self, *exc):
        os.kill(self.pid, signal.SIGCONT)


@pytest.mark.asyncio
@pytest.mark.parametrize("operation", ["add", "search", "delete"])
async def test_a_server_that_stops_answering_gives_an_err_within_the_bound(pg_dsn, operation):
    store = store_class()(pg_dsn, command_timeout=0.5)
    first = str(uuid.uuid4())
    assert await store.aadd_chunks([Chunk(first, "kept", "d")], [[1.0, 0.0]]) == Ok([first])
    pool = await store._get_pool()
    session = await pool.fetchval("SELECT pg_backend_pid()")  # the server process of the pool's one connection
    calls = {
        "add": lambda: store.aadd_chunks([Chunk(str(uuid.uuid4()), "new", "d")], [[0.0, 1.0]]),
        "search": lambda: store.asimilarity_search([1.0, 0.0]),
        "delete": lambda: store.adelete([first]),
    }
    with Stopped(session):
        result = await answer_or_none(calls[operation]())
    assert isinstance(result, Err) and type(result.error) is VectorStoreError, result
    assert str(result.error) == MESSAGE
    # The store works again. (The stopped session still runs what it had received once it goes on: whether a
    # write that passed its bound took effect is unknown, as the message says.)
    assert isinstance(await asyncio.wait_for(store.asimilarity_search([1.0, 0.0]), 30), Ok)


@pytest.mark.asyncio
async def test_a_server_that_never_answers_the_connection_gives_an_err_within_the_bound():
    with socket.socket() as silent:  # accepts connections (the kernel does) and never says a word
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        port = silent.getsockname()[1]
        store = store_class()(f"postgresql://u@127.0.0.1:{port}/db", command_timeout=0.5)
        result = await answer_or_none(store.adelete(["a"]))
    assert isinstance(result, Err) and type(result.error) is VectorStoreError, result
    assert str(result.error) == MESSAGE


class ConnectionsTimeOut(asyncio.SelectorEventLoop):
    """An event loop on which every connection attempt fails at once with the given timeout, as the system or the
    client reports one (the server is never reached)."""

    def __init__(self, failure):
        super().__init__()
        self.failure = failure

    async def create_connection(self, *args, **kwargs):
        raise self.failure


@pytest.mark.parametrize("command_timeout, failure, text", [
    # The client's own connection bound (it applies one when the store sets none).
    (None, asyncio.TimeoutError(), "TimeoutError"),
    # The system gave up on the connection attempt: not the store's bound, whatever that is.
    (30.0, TimeoutError(errno.ETIMEDOUT, os.strerror(errno.ETIMEDOUT)),
     f"[Errno {errno.ETIMEDOUT}] {os.strerror(errno.ETIMEDOUT)}"),
], ids=["client bound, store without one", "system ETIMEDOUT"])
def test_a_timeout_that_is_not_the_bound_keeps_its_text_and_cause(command_timeout, failure, text):
    loop = ConnectionsTimeOut(failure)
    try:
        store = store_class()("postgresql://u@127.0.0.1:9/db", command_timeout=command_timeout)
        result = loop.run_until_complete(store.adelete(["a"]))
    finally:
        loop.close()
    assert isinstance(result, Err) and type(result.error) is VectorStoreError, result
    assert str(result.error) == text and result.error.__cause__ is failure


def test_pickling_is_refused():
    check_credential_stays_private(lambda key: PgVectorStore(f"postgresql://u:{key}@h/db"), "pg-secret")
