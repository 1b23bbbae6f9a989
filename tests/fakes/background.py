"""The life cycle the fake servers share: each serves from its own event loop on a daemon thread, so
synchronous and asynchronous clients (and clients on other event loops) can all reach it.

A subclass defines ``_open()`` (starts serving; runs on the server's loop before ``start()`` returns, and a
failure there is raised by ``start()``) and ``_close()`` (stops serving, on the loop, once it has stopped)."""

from __future__ import annotations

import asyncio
import threading
from typing import TypeVar

Self = TypeVar("Self", bound="BackgroundServer")


class BackgroundServer:
    thread_name = "fake-server"

    def __init__(self) -> None:
        self._loop: asyncio.AbstractEventLoop | None = None
        self._thread: threading.Thread | None = None

    async def _open(self) -> None:
        raise NotImplementedError

    async def _close(self) -> None:
        raise NotImplementedError

    def start(self: Self) -> Self:
        ready = threading.Event()
        failure: list[BaseException] = []

        def serve() -> None:
            loop = asyncio.new_event_loop()
            self._loop = loop
            try:
                loop.run_until_complete(self._open())
            except BaseException as error:  # reported to the starting thread
                failure.append(error)
                ready.set()
                return
            ready.set()
            loop.run_forever()
            loop.run_until_complete(self._close())
            loop.close()

        self._thread = threading.Thread(target=serve, name=self.thread_name, daemon=True)
        self._thread.start()
        ready.wait()
        if failure:
            raise failure[0]
        return self

    def stop(self) -> None:
        if self._loop is not None and self._thread is not None:
            self._loop.call_soon_threadsafe(self._loop.stop)
            self._thread.join(timeout=10)
            self._loop = None

    def __enter__(self: Self) -> Self:
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.stop()
