"""RedisCheckpointer: a pickled state per thread under prefix + thread id, with an expiry, on a real server."""

import asyncio
import pickle
import threading
import warnings

import pytest
import pytest_asyncio
import redis.asyncio
import redis.exceptions

from sorvex.domain.interfaces.graph import BaseCheckpointer
from sorvex.infrastructure.checkpointers.redis import RedisCheckpointer

from ..contract_kit import Vendor, check_credential_stays_private, loop_clients, loops_leave_nothing
from .conftest import free_port
from .contract import CheckpointerContract
from .kit import rag_state


@pytest_asyncio.fixture
async def clients(redis_url):
    """Makes stores (and a raw client) on the session's server; empties it first and closes them after."""
    made = []

    def make(url=redis_url, **kwargs):
        return RedisCheckpointer(url=url, **kwargs)

    raw = redis.asyncio.from_url(redis_url)
    await raw.flushdb()
    make.raw = raw
    made.append(raw)
    yield make
    for client in made:
        await client.aclose()


def server_connections(url):
    """The number of client connections the server has open now, besides the one asking."""
    with redis.Redis.from_url(url) as asking:
        return len(asking.client_list()) - 1


def at_address(host, port):
    """A store and the raw client's read for the server at (host, port)."""
    url = f"redis://{host}:{port}"
    return RedisCheckpointer(url=url), lambda: redis.asyncio.from_url(url).get("sorvex:checkpoint:t")


@pytest.fixture
def checkpointer(clients, redis_url):
    return Vendor(cls=RedisCheckpointer, make=clients, client="redis", pip="redis", durable=True,
                  connections=lambda: server_connections(redis_url), at_address=at_address)


class TestContract(CheckpointerContract):
    pass


def test_defaults_and_keys_without_a_server():
    store = RedisCheckpointer()
    assert isinstance(store, BaseCheckpointer) and RedisCheckpointer.__bases__ == (object,)
    assert (store._prefix, store._ttl) == ("sorvex:checkpoint:", 86400)
    assert store._client.connection_pool.connection_kwargs["host"] == "localhost"
    assert store._client.connection_pool.connection_kwargs["port"] == 6379
    assert store._key("thread-1") == "sorvex:checkpoint:thread-1"
    assert RedisCheckpointer(key_prefix="p/")._key(7) == "p/7"


@pytest.mark.asyncio
async def test_put_get_delete(clients):
    store, raw = clients(), clients.raw
    assert await store.aget("t") is None
    assert await store.adelete("t") is None

    state = rag_state()
    assert await store.aput("t", state) is None
    assert await raw.get("sorvex:checkpoint:t") == pickle.dumps(state)
    assert 86390 < await raw.ttl("sorvex:checkpoint:t") <= 86400

    got = await store.aget("t")
    assert got == state and got is not state
    got.warnings.append("changed")
    assert await store.aget("t") == state

    await store.adelete("t")
    assert await store.aget("t") is None and await raw.exists("sorvex:checkpoint:t") == 0


@pytest.mark.asyncio
async def test_a_value_written_by_another_client_is_read(clients):
    store, raw = clients(), clients.raw
    await raw.set("sorvex:checkpoint:t", pickle.dumps({"from": "elsewhere"}))
    assert await store.aget("t") == {"from": "elsewhere"}


@pytest.mark.asyncio
async def test_a_none_state_is_stored_and_reads_as_none(clients):
    store, raw = clients(), clients.raw
    await store.aput("t", None)
    assert await raw.get("sorvex:checkpoint:t") == pickle.dumps(None)
    assert await store.aget("t") is None


@pytest.mark.asyncio
async def test_a_state_expires_ttl_seconds_after_its_last_write_however_often_read(clients):
    store = clients(ttl_seconds=1)
    await store.aput("t", "state")
    await asyncio.sleep(0.5)
    assert await store.aget("t") == "state"
    await asyncio.sleep(0.8)
    assert await store.aget("t") is None



@pytest.mark.asyncio
async def test_a_write_is_one_set_with_an_expiry_not_the_deprecated_setex(clients):
    store, raw = clients(ttl_seconds=50), clients.raw
    await raw.config_resetstat()
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        await store.aput("t", "state")
    commands = await raw.info("commandstats")
    assert "cmdstat_set" in commands and "cmdstat_setex" not in commands
    assert 40 < await raw.ttl("sorvex:checkpoint:t") <= 50


def test_a_password_in_the_url_stays_out_of_repr_and_pickles():
    check_credential_stays_private(lambda key: RedisCheckpointer(url=f"redis://:{key}@127.0.0.1:6379"))

@pytest.mark.asyncio
async def test_prefixes_isolate_stores_and_a_shared_prefix_shares_threads(clients):
    one, two, same = clients(key_prefix="one:"), clients(key_prefix="two:"), clients(key_prefix="one:")
    await one.aput("t", "from one")
    assert await two.aget("t") is None
    assert await same.aget("t") == "from one"
    await two.adelete("t")
    assert await one.aget("t") == "from one"


@pytest.mark.asyncio
async def test_the_clients_errors_reach_the_caller_unchanged(clients):
    with pytest.raises(ValueError, match="Redis URL must specify"):
        RedisCheckpointer(url="localhost:6379")
    nobody = clients(url=f"redis://127.0.0.1:{free_port()}")  # construction sends nothing
    with pytest.raises(redis.exceptions.ConnectionError):
        await nobody.aget("t")
    rejecting = clients(ttl_seconds=0)
    with pytest.raises(redis.exceptions.ResponseError, match="invalid expire time"):
        await rejecting.aput("t", "state")


def test_each_asyncio_run_gets_a_working_client_closed_with_its_loop(redis_url):
    """A call per asyncio.run, as a script or a task queue makes them: every run works, and each run's client is
    closed inside its loop (no socket left open, no error logged when the loop is gone)."""
    store = RedisCheckpointer(url=redis_url, key_prefix="runs:")

    async def round_trip(n):
        for i in range(3):  # every call, not only the first, in each loop
            await store.aput(f"t{n}", {"n": n, "i": i})
            assert await store.aget(f"t{n}") == {"n": n, "i": i}

    with loops_leave_nothing():
        for n in range(30):
            asyncio.run(round_trip(n))


def test_threads_with_their_own_loops_share_one_store(redis_url):
    store = RedisCheckpointer(url=redis_url, key_prefix="threads:")
    failures, barrier = [], threading.Barrier(6)

    async def work(n):
        barrier.wait()
        for i in range(20):
            await store.aput(f"t{n}", [n, i])
            assert await store.aget(f"t{n}") == [n, i]

    def run(n):
        try:
            asyncio.run(work(n))
        except BaseException as e:  # reported below, not lost in the thread
            failures.append(e)

    threads = [threading.Thread(target=run, args=(n,)) for n in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []

    async def check():
        raw = redis.asyncio.from_url(redis_url)
        try:
            return [pickle.loads(await raw.get(f"threads:t{n}")) for n in range(6)]
        finally:
            await raw.aclose()

    assert asyncio.run(check()) == [[n, 19] for n in range(6)]


def test_stores_with_one_url_share_their_loops_client(redis_url):
    """A loop keeps one client per URL, however many stores use it (stores built per request add none)."""

    async def kept():
        stores = [RedisCheckpointer(url=redis_url), RedisCheckpointer(url=redis_url, key_prefix="other:"),
                  RedisCheckpointer(url=redis_url + "/1")]
        for store in stores:
            assert await store.aget("t") is None
        return len(loop_clients())

    assert asyncio.run(kept()) == 2


def test_a_loops_client_cache_of_the_wrong_type_is_a_type_error(redis_url):
    store = RedisCheckpointer(url=redis_url)

    async def spoiled():
        assert await store.aget("t") is None
        asyncio.get_running_loop()._sorvex_clients._clients = []
        await store.aget("t")

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ResourceWarning)  # the spoiled cache's client is never closed
        with pytest.raises(TypeError, match="_LoopClients._clients must be a dict, not list"):
            asyncio.run(spoiled())
