"""Engines for the vector-store tests: a throw-away PostgreSQL cluster with pgvector, Milvus Lite files and
Chroma directories. Every server started here is stopped when the session ends, also after a failure."""

import asyncio
import contextlib
import glob
import os
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

from fakes.ports import free_port

os.environ.setdefault("ANONYMIZED_TELEMETRY", "False")


def postgres_bindir():
    """The newest PostgreSQL server's bin folder (Debian keeps each major version apart)."""
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"), key=lambda p: int(p.split("/")[4]))
    if found:
        return os.path.dirname(found[-1])
    initdb = shutil.which("initdb")
    return os.path.dirname(os.path.realpath(initdb)) if initdb else None


def has_pgvector(bindir):
    """Whether Debian's share folder of that server version holds the extension."""
    version = bindir.split("/")[4] if bindir.startswith("/usr/lib/postgresql/") else None
    return version is None or os.path.exists(f"/usr/share/postgresql/{version}/extension/vector.control")


async def _prepare_database(port):
    import asyncpg

    deadline = time.monotonic() + 30
    while True:
        try:
            conn = await asyncpg.connect(f"postgresql://postgres@127.0.0.1:{port}/postgres")
            break
        except (OSError, asyncpg.PostgresError):
            if time.monotonic() > deadline:
                raise
            await asyncio.sleep(0.05)
    try:
        await conn.execute("CREATE DATABASE sorvex")
    finally:
        await conn.close()
    conn = await asyncpg.connect(f"postgresql://postgres@127.0.0.1:{port}/sorvex")
    try:
        await conn.execute("CREATE EXTENSION IF NOT EXISTS vector")
    finally:
        await conn.close()


@contextlib.contextmanager
def postgres_server(max_connections):
    """A PostgreSQL cluster of our own (trust authentication, loopback only, its own socket folder) admitting
    ``max_connections`` connections, with the database "sorvex" and the vector extension; yields the DSN of that
    database. Stopped when the block ends."""
    bindir = postgres_bindir()
    if bindir is None or not has_pgvector(bindir):
        pytest.skip("PostgreSQL with pgvector is not installed (scripts/install_pgvector.sh)")
    user = {}
    if os.geteuid() == 0:  # the server refuses to run as root
        user = {"user": "postgres", "group": "postgres"}
    root = tempfile.mkdtemp(prefix="sorvex-pg-")
    data, sockets = os.path.join(root, "data"), os.path.join(root, "sock")
    os.mkdir(sockets)
    if user:
        shutil.chown(root, "postgres", "postgres")
        shutil.chown(sockets, "postgres", "postgres")
    # The server's programs run without what the AddressSanitizer variant preloads into the interpreter
    # (initdb hangs with the sanitizer's runtime preloaded into it).
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "PYTHONMALLOC")}
    server = None
    try:
        subprocess.run([os.path.join(bindir, "initdb"), "-A", "trust", "-U", "postgres", "-D", data, "-E", "UTF8",
                        "--no-sync"],
                       check=True, stdout=subprocess.DEVNULL, cwd=root, env=env, timeout=300, **user)
        port = free_port()
        server = subprocess.Popen(
            [os.path.join(bindir, "postgres"), "-D", data, "-p", str(port), "-k", sockets,
             "-c", "listen_addresses=127.0.0.1", "-c", f"max_connections={max_connections}", "-c", "fsync=off",
             "-c", "full_page_writes=off"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=root, start_new_session=True, env=env, **user,
        )
        asyncio.run(_prepare_database(port))
        yield f"postgresql://postgres@127.0.0.1:{port}/sorvex"
    finally:
        if server is not None and server.poll() is None:
            server.send_signal(signal.SIGINT)  # fast shutdown: ends the sessions, then the server
            try:
                server.wait(timeout=30)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
        shutil.rmtree(root, ignore_errors=True)


@pytest.fixture(scope="session")
def pg_dsn():
    """The DSN of the session's PostgreSQL server (``postgres_server``), roomy enough for every test."""
    with postgres_server(400) as dsn:
        yield dsn


# Fewer connections than the contract's calls at once (contract_kit.CALLS_AT_ONCE), more than one pool holds
# (asyncpg's ten): one pool per loop fits, a pool per call does not.
FEW_CONNECTIONS = 15


@pytest.fixture(scope="session")
def pg_few_dsn():
    """The DSN of a second, small PostgreSQL server that admits only ``FEW_CONNECTIONS`` connections."""
    with postgres_server(FEW_CONNECTIONS) as dsn:
        yield dsn


def milvus_lite_missing():
    """Why Milvus Lite cannot run under this interpreter, or None when it can."""
    try:
        import milvus_lite  # noqa: F401
        import pymilvus  # noqa: F401
    except ImportError as error:
        return f"Milvus Lite is not installed for this interpreter: {error}"
    return None


@pytest.fixture
def milvus_uri(tmp_path):
    reason = milvus_lite_missing()
    if reason:
        print(reason)
        pytest.skip(reason)
    return str(tmp_path / "milvus.db")
