"""SqliteCheckpointer: one pickled row per thread in a SQLite file, a connection per operation."""

import os
import pathlib
import pickle
import sqlite3
import subprocess
import sys
import threading

import pytest

from sorvex.application.graph import START, GraphBuilder, node
from sorvex.domain.interfaces.graph import BaseCheckpointer
from sorvex.infrastructure.checkpointers.sqlite import SqliteCheckpointer
from sorvex.shared.result import Ok

from ..contract_kit import Vendor
from .contract import CheckpointerContract
from .kit import rag_state


@pytest.fixture
def checkpointer(tmp_path):
    made = iter(range(1000))
    return Vendor(cls=SqliteCheckpointer, make=lambda: SqliteCheckpointer(str(tmp_path / f"ck{next(made)}.db")),
                  durable=True, per_request=lambda: SqliteCheckpointer(str(tmp_path / "per-request.db")))


class TestContract(CheckpointerContract):
    pass


def rows(path):
    with sqlite3.connect(path) as conn:
        return dict(conn.execute("SELECT thread_id, state FROM checkpoints").fetchall())


def test_construction_makes_directories_file_and_table_and_keeps_rows(tmp_path):
    path = tmp_path / "a" / "b" / "ck.db"
    store = SqliteCheckpointer(str(path))
    assert isinstance(store, BaseCheckpointer) and SqliteCheckpointer.__bases__ == (object,)
    with sqlite3.connect(path) as conn:
        assert conn.execute("SELECT sql FROM sqlite_master WHERE type = 'table'").fetchall() == [
            ("CREATE TABLE checkpoints (thread_id TEXT PRIMARY KEY, state BLOB)",)
        ]
        conn.execute("INSERT INTO checkpoints VALUES ('t', ?)", (pickle.dumps("kept"),))
    SqliteCheckpointer(str(path))
    assert rows(path) == {"t": pickle.dumps("kept")}


@pytest.mark.asyncio
async def test_put_get_delete(tmp_path):
    store = SqliteCheckpointer(str(tmp_path / "ck.db"))
    assert await store.aget("t") is None
    assert await store.adelete("t") is None

    first, second = rag_state("first"), rag_state("second")
    assert await store.aput("t", first) is None
    await store.aput("t", second)
    assert list(rows(store._db_path)) == ["t"]

    got = await store.aget("t")
    assert got == second and got is not second
    got.warnings.append("changed")
    assert await store.aget("t") == second
    assert await store.aget("T") is None

    await store.adelete("t")
    assert await store.aget("t") is None and rows(store._db_path) == {}


@pytest.mark.asyncio
async def test_a_none_state_is_stored_and_reads_as_none(tmp_path):
    store = SqliteCheckpointer(str(tmp_path / "ck.db"))
    await store.aput("t", None)
    assert rows(store._db_path) == {"t": pickle.dumps(None)}
    assert await store.aget("t") is None


@pytest.mark.asyncio
@pytest.mark.parametrize("state", [rag_state(chunks=20), None, {"plain": [1, 2.5, "x", b"\x00"]}], ids=["rag", "none", "dict"])
async def test_the_file_is_the_interpreters_sqlite3_and_pickle_both_ways(tmp_path, state):
    path = str(tmp_path / "ck.db")
    store = SqliteCheckpointer(path)
    await store.aput("ours", state)
    assert rows(path)["ours"] == pickle.dumps(state)  # default protocol, nothing added

    with sqlite3.connect(path) as conn:
        conn.execute("INSERT OR REPLACE INTO checkpoints (thread_id, state) VALUES (?, ?)", ("theirs", pickle.dumps(state)))
    assert await store.aget("theirs") == state


@pytest.mark.asyncio
async def test_the_path_is_resolved_once_so_chdir_does_not_move_the_file(tmp_path, monkeypatch):
    (tmp_path / "one").mkdir()
    (tmp_path / "two").mkdir()
    monkeypatch.chdir(tmp_path / "one")
    store = SqliteCheckpointer("data/ck.db")
    assert store._db_path == str(tmp_path / "one" / "data" / "ck.db")

    monkeypatch.chdir(tmp_path / "two")
    await store.aput("t", "state")
    assert await store.aget("t") == "state"
    assert rows(tmp_path / "one" / "data" / "ck.db") == {"t": pickle.dumps("state")}
    assert not (tmp_path / "two" / "data").exists()


@pytest.mark.asyncio
async def test_bytes_that_do_not_unpickle_raise_and_the_row_stays(tmp_path):
    store = SqliteCheckpointer(str(tmp_path / "ck.db"))
    with sqlite3.connect(store._db_path) as conn:
        conn.execute("INSERT INTO checkpoints VALUES ('t', ?)", (b"not a pickle",))
    with pytest.raises(pickle.UnpicklingError):
        await store.aget("t")
    assert rows(store._db_path) == {"t": b"not a pickle"}


@pytest.mark.parametrize(
    ("call", "result"),
    [(lambda s: s.aput("t", "x"), None), (lambda s: s.aget("t"), "stored"), (lambda s: s.adelete("t"), None)],
    ids=["aput", "aget", "adelete"],
)
def test_operations_complete_without_suspending(tmp_path, call, result):
    store = SqliteCheckpointer(str(tmp_path / "ck.db"))
    with sqlite3.connect(store._db_path) as conn:
        conn.execute("INSERT INTO checkpoints VALUES ('t', ?)", (pickle.dumps("stored"),))
    with pytest.raises(StopIteration) as done:
        call(store).send(None)
    assert done.value.value == result


def interpreter_error(action):
    try:
        action()
    except sqlite3.Error as e:
        return e
    raise AssertionError("the interpreter's sqlite3 did not fail")


def same_error(ours, theirs):
    assert (type(ours), str(ours)) == (type(theirs), str(theirs))
    if sys.version_info >= (3, 11):
        assert (ours.sqlite_errorcode, ours.sqlite_errorname) == (theirs.sqlite_errorcode, theirs.sqlite_errorname)


@pytest.mark.asyncio
async def test_database_errors_are_the_interpreters_sqlite3_errors(tmp_path):
    # A file that is not a database: the constructor fails as sqlite3.connect + execute would.
    junk = tmp_path / "junk.db"
    junk.write_bytes(b"not a database file" * 100)
    with pytest.raises(sqlite3.DatabaseError) as ours:
        SqliteCheckpointer(str(junk))
    same_error(ours.value, interpreter_error(lambda: sqlite3.connect(junk).execute("SELECT 1 FROM sqlite_master")))

    # A table `checkpoints` with other columns is used as it is, and the statement fails.
    other = tmp_path / "other.db"
    with sqlite3.connect(other) as conn:
        conn.execute("CREATE TABLE checkpoints (id INTEGER, data TEXT)")
    store = SqliteCheckpointer(str(other))
    with pytest.raises(sqlite3.OperationalError) as ours:
        await store.aput("t", "state")
    same_error(ours.value, interpreter_error(
        lambda: sqlite3.connect(other).execute("INSERT OR REPLACE INTO checkpoints (thread_id, state) VALUES (?, ?)", ("t", b""))
    ))


@pytest.mark.parametrize(
    "db_path", [":memory:", "", b":memory:", b"", pathlib.PurePosixPath(":memory:")],
    ids=["memory", "empty", "memory-bytes", "empty-bytes", "memory-pathlike"],
)
def test_sqlites_private_databases_are_refused_as_they_could_keep_nothing(tmp_path, monkeypatch, db_path):
    # Each would be a new, empty database for every operation, since every operation opens its own connection.
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError, match=r"\(':memory:' or ''\) would keep nothing: pass a file path$"):
        SqliteCheckpointer(db_path)
    assert os.listdir(tmp_path) == []


def test_a_file_where_a_directory_is_needed_is_the_file_systems_error(tmp_path):
    (tmp_path / "file").write_text("")
    with pytest.raises((FileExistsError, NotADirectoryError)):
        SqliteCheckpointer(str(tmp_path / "file" / "ck.db"))


@pytest.mark.asyncio
async def test_another_process_reads_and_writes_the_same_file(tmp_path, run_python):
    path = str(tmp_path / "ck.db")
    await SqliteCheckpointer(path).aput("from-parent", ["parent", 1])
    out = run_python(f"""
        import asyncio
        from sorvex.infrastructure.checkpointers.sqlite import SqliteCheckpointer

        async def main():
            store = SqliteCheckpointer({path!r})
            print(await store.aget("from-parent"))
            await store.aput("from-child", {{"child": 2}})

        asyncio.run(main())
    """)
    assert out == "['parent', 1]\n"
    assert await SqliteCheckpointer(path).aget("from-child") == {"child": 2}


LOCK_HOLDER = """
import sqlite3, sys, time
conn = sqlite3.connect(sys.argv[1], isolation_level=None)
conn.execute("BEGIN EXCLUSIVE")
print("locked", flush=True)
time.sleep(1)
conn.execute("COMMIT")
"""


def hold_lock_in_process(path):
    holder = subprocess.Popen([sys.executable, "-c", LOCK_HOLDER, path], stdout=subprocess.PIPE)
    assert holder.stdout.readline() == b"locked\n"
    return lambda: holder.wait(timeout=10) == 0


def hold_lock_in_thread(path):
    locked = threading.Event()

    def hold():
        conn = sqlite3.connect(path, isolation_level=None)
        conn.execute("BEGIN EXCLUSIVE")
        locked.set()
        threading.Event().wait(1)
        conn.execute("COMMIT")
        conn.close()

    holder = threading.Thread(target=hold)
    holder.start()
    assert locked.wait(10)
    return lambda: holder.join(10) is None and not holder.is_alive()


@pytest.mark.asyncio
@pytest.mark.parametrize("hold_lock", [hold_lock_in_process, hold_lock_in_thread], ids=["process", "thread"])
async def test_a_lock_held_elsewhere_is_waited_for(tmp_path, hold_lock):
    path = str(tmp_path / "ck.db")
    store = SqliteCheckpointer(path)
    released = hold_lock(path)
    await store.aput("t", "written after the lock was released")  # fails at once without a busy wait
    assert released()
    assert await store.aget("t") == "written after the lock was released"


@pytest.mark.asyncio
async def test_a_compiled_graph_resumes_a_thread_from_the_file(tmp_path):
    @node
    async def step(state):
        return state + ["step"]

    path = str(tmp_path / "ck.db")
    graph = GraphBuilder().add_node("step", step).add_edge(START, "step")
    assert await graph.compile(checkpointer=SqliteCheckpointer(path)).ainvoke([], thread_id="t") == Ok(["step"])
    again = graph.compile(checkpointer=SqliteCheckpointer(path))
    assert await again.ainvoke(None, thread_id="t") == Ok(["step", "step"])


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "as_given",
    [os.fsencode, lambda p: __import__("pathlib").Path(p), lambda p: os.fsencode(p) + b"-\xff"],
    ids=["bytes", "pathlike", "undecodable-bytes"],
)
async def test_bytes_and_path_objects_name_the_file_they_name(tmp_path, monkeypatch, as_given):
    monkeypatch.chdir(tmp_path)
    given = as_given(str(tmp_path / "ck.db"))
    store = SqliteCheckpointer(given)
    await store.aput("t", {"k": 1})
    assert os.listdir(tmp_path) == [os.fsdecode(given).rsplit("/", 1)[1]]
    assert rows(os.fsencode(given) if isinstance(given, bytes) else given) == {"t": pickle.dumps({"k": 1})}
    assert await SqliteCheckpointer(given).aget("t") == {"k": 1}


@pytest.mark.parametrize("path", ["state\x00.db", b"state\x00.db"])
def test_a_nul_in_the_path_is_refused_and_creates_nothing(tmp_path, monkeypatch, path):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError, match="embedded null byte"):
        sqlite3.connect(path)  # the interpreter's own answer, matched below
    with pytest.raises(ValueError, match="embedded null byte"):
        SqliteCheckpointer(path)
    assert os.listdir(tmp_path) == []


@pytest.mark.asyncio
async def test_a_db_path_changed_afterwards_is_checked_at_each_operation(tmp_path):
    store = SqliteCheckpointer(str(tmp_path / "ck.db"))
    store._db_path = str(tmp_path / "other\x00.db")
    with pytest.raises(ValueError, match="embedded null byte"):
        await store.aget("t")
    store._db_path = 42
    with pytest.raises(TypeError):
        await store.aput("t", {})
    assert sorted(os.listdir(tmp_path)) == ["ck.db"]
