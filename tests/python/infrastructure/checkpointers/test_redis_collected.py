"""RedisCheckpointer calls left suspended in loops nobody closes go with their loops and sockets at the next
collection, as raw redis.asyncio calls do: the collector sees what the call's frames keep."""

import asyncio
import gc
import os
import socket
import threading
import warnings
import weakref

import pytest
import redis.asyncio

from sorvex.infrastructure.checkpointers.redis import RedisCheckpointer


@pytest.fixture
def silent_url():
    """A server that takes connections (the kernel completes them from the backlog) and never answers."""
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(64)
        yield f"redis://127.0.0.1:{listener.getsockname()[1]}"


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


def collect_quietly():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ResourceWarning)  # asyncio's word for loops and sockets nobody closed
        gc.collect()


def sorvex_call(url):
    return RedisCheckpointer(url=url).aget("thread")


def raw_call(url):
    return redis.asyncio.from_url(url).get("thread")


# Collected without its loop, redis.asyncio's own connection clean-up reports that no loop runs (both kinds).
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
@pytest.mark.parametrize("call", [sorvex_call, raw_call], ids=["sorvex", "raw redis.asyncio"])
def test_loops_abandoned_with_a_call_pending_go_with_their_sockets(silent_url, call):
    loops, pending = [], []

    def work():
        loop = asyncio.new_event_loop()
        loop.set_exception_handler(lambda loop, context: None)  # "Task was destroyed but it is pending!"
        loops.append(weakref.ref(loop))
        task = loop.create_task(call(silent_url))
        loop.run_until_complete(asyncio.sleep(0.2))  # connected, and waiting for an answer that never comes
        pending.append(not task.done())

    before = open_descriptors()
    gc.disable()  # nothing is collected before the threads have ended
    try:
        threads = [threading.Thread(target=work) for _ in range(5)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(30)
        assert pending == [True] * 5
        collect_quietly()
    finally:
        gc.enable()
    assert [ref for ref in loops if ref() is not None] == []
    assert open_descriptors() <= before


# The interrupted close leaves redis.asyncio's own aclose coroutine unawaited, as it would for a raw client.
@pytest.mark.filterwarnings("ignore:coroutine 'Redis.aclose' was never awaited:RuntimeWarning")
def test_a_loop_interrupted_while_it_closes_its_clients_is_collected(redis_url):
    """Ctrl-C while a loop closes the clients it keeps leaves that close suspended; the loop, the close and the
    client's socket still go at the next collection once the application drops the loop."""

    def interrupt():
        raise KeyboardInterrupt

    def abandon():
        loop = asyncio.new_event_loop()
        loop.set_exception_handler(lambda loop, context: None)
        assert loop.run_until_complete(RedisCheckpointer(url=redis_url).aget("thread")) is None
        # Two turns on: the close has started and waits for the clients' closes when the interrupt comes.
        loop.call_soon(loop.call_soon, interrupt)
        with pytest.raises(KeyboardInterrupt):
            loop.close()
        assert loop.is_closed()
        return weakref.ref(loop)

    before = open_descriptors()
    gc.disable()
    try:
        gone = abandon()
        collect_quietly()
    finally:
        gc.enable()
    assert gone() is None
    assert open_descriptors() <= before
