"""A local HTTP server that stands in for hosted services in the tests.

The real client libraries are pointed at it through their base-URL settings. It runs its own event loop on a
background thread, so synchronous and asynchronous clients (and clients on other event loops) can all reach it.
Every request is recorded; vendor modules (``fakes.openai``, ``fakes.anthropic``, ...) install default routes
that answer like the service, and a test can queue scripted replies for a route to show failures:

    server.script("POST", "/v1/chat/completions", Reply(400, {"error": {"message": "bad"}}))
    server.script("POST", "/v1/messages", Stream([b"data: ...\\n\\n"], cut_after=1))
    server.script("POST", "/v1/objects", Drop())      # the request is read, the reply is lost

Scripted replies are used first, one per request, in queue order; the route's default handler answers once the
queue is empty. Use 4xx statuses for failures: client libraries retry 5xx and 429 after a back-off.
"""

from __future__ import annotations

import asyncio
import collections
import json
import re
import socket
from dataclasses import dataclass, field
from typing import Any, Awaitable, Callable, Union

from aiohttp import web

from .background import BackgroundServer

# Every reply carries one fixed Date (the server would stamp the current second): clients quote response
# headers in their error texts, and two replies a test compares must not differ by the clock.
FIXED_HEADERS = {"Date": "Thu, 01 Jan 2026 00:00:00 GMT"}


@dataclass
class Recorded:
    """One request as the server received it."""

    method: str
    path: str
    query: dict[str, str]
    headers: dict[str, str]  # names in lower case
    body: bytes
    raw_path: str = ""  # the path as sent, percent-escapes kept (``path`` is decoded)

    @property
    def json(self) -> Any:
        return json.loads(self.body) if self.body else None


@dataclass
class Reply:
    """A whole response: a JSON document (or raw bytes) with a status, after an optional delay in seconds."""

    status: int = 200
    json: Any = None
    body: bytes = b""
    headers: dict[str, str] = field(default_factory=dict)
    delay: float = 0.0


@dataclass
class Stream:
    """A chunked response written piece by piece (server-sent events by default).

    ``cut_after``: drop the connection after that many pieces, without ending the response, the way a broken
    network does. ``delay``: seconds to wait before each piece (a long delay keeps a request in flight, for
    cancellation tests).
    """

    pieces: list[bytes]
    status: int = 200
    content_type: str = "text/event-stream"
    cut_after: int | None = None
    delay: float = 0.0
    headers: dict[str, str] = field(default_factory=dict)


@dataclass
class Drop:
    """No answer: the connection is closed once the request has been read, the way a network that loses the
    reply does (the client sees the server disconnect without a response)."""


Answer = Union[Reply, Stream, Drop]
Handler = Callable[[Recorded], Union[Answer, Awaitable[Answer]]]


def sse(*events: tuple[str | None, Any]) -> list[bytes]:
    """Server-sent event pieces from (event name or None, data) pairs; data that is not text is sent as JSON."""
    pieces = []
    for name, data in events:
        text = data if isinstance(data, str) else json.dumps(data)
        head = f"event: {name}\n" if name else ""
        pieces.append(f"{head}data: {text}\n\n".encode())
    return pieces


def _peer_closed(sock) -> bool:
    """Whether the other end of a connected socket has closed it (read from a duplicate, leaving the socket to
    its loop)."""
    if sock is None:
        return True
    try:
        with sock.dup() as probe:
            return probe.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b""
    except BlockingIOError:
        return False  # open, nothing to read
    except OSError:
        return True


class FakeServer(BackgroundServer):
    thread_name = "fake-server"

    def __init__(self) -> None:
        super().__init__()
        self.requests: list[Recorded] = []
        self._routes: dict[tuple[str, str], Handler] = {}
        self._patterns: list[tuple[str, re.Pattern[str], Handler]] = []
        self._scripts: dict[tuple[str, str], collections.deque[Answer]] = collections.defaultdict(collections.deque)
        self._runner: web.AppRunner | None = None
        self.url = ""

    # -- configuration -------------------------------------------------------------------------------------
    def route(self, method: str, path: str, handler: Handler) -> None:
        """Sets the default handler of a route; a handler returns a Reply or a Stream (or an awaitable of one)."""
        self._routes[(method.upper(), path)] = handler

    def unroute(self, method: str, path: str) -> None:
        """Removes the default handler of a route (a pattern route that matches the path answers again)."""
        self._routes.pop((method.upper(), path), None)

    def route_pattern(self, method: str, pattern: str, handler: Handler) -> None:
        """Sets the default handler of every path that matches ``pattern`` (a regular expression over the decoded
        path, matched whole), for routes with a name inside the path; exact routes are looked up first. Setting the
        same method and pattern again replaces its handler."""
        compiled = re.compile(pattern)
        self._patterns = [p for p in self._patterns if (p[0], p[1]) != (method.upper(), compiled)]
        self._patterns.append((method.upper(), compiled, handler))

    def script(self, method: str, path: str, *answers: Answer) -> None:
        """Queues answers for the next requests to a route, ahead of its default handler."""
        self._scripts[(method.upper(), path)].extend(answers)

    def reset(self) -> None:
        """Forgets the recorded requests and the queued answers; keeps the routes."""
        self.requests.clear()
        self._scripts.clear()

    def open_connections(self) -> int:
        """The number of client connections open now: the server's connections whose client has not closed its
        end (a connection whose request a handler still holds stays the server's until the handler returns)."""
        server = self._runner.server if self._runner is not None else None
        if server is None:
            return 0
        transports = [handler.transport for handler in list(server.connections)]
        return sum(1 for t in transports if t is not None and not _peer_closed(t.get_extra_info("socket")))

    def received(self, method: str | None = None, path: str | None = None) -> list[Recorded]:
        return [r for r in self.requests if (method is None or r.method == method) and (path is None or r.path == path)]

    # -- life cycle (BackgroundServer) ------------------------------------------------------------------------
    async def _open(self) -> None:
        app = web.Application(client_max_size=64 * 1024 * 1024)
        app.router.add_route("*", "/{tail:.*}", self._dispatch)
        self._runner = web.AppRunner(app, access_log=None)
        await self._runner.setup()
        site = web.TCPSite(self._runner, "127.0.0.1", 0)
        await site.start()
        host, port = self._runner.addresses[0][:2]
        self.url = f"http://{host}:{port}"

    async def _close(self) -> None:
        await self._runner.cleanup()

    # -- serving -------------------------------------------------------------------------------------------
    async def _dispatch(self, request: web.Request) -> web.StreamResponse:
        recorded = Recorded(
            method=request.method,
            path=request.path,
            query=dict(request.query),
            headers={k.lower(): v for k, v in request.headers.items()},
            body=await request.read(),
            raw_path=request.raw_path.split("?", 1)[0],
        )
        self.requests.append(recorded)
        key = (recorded.method, recorded.path)
        queue = self._scripts.get(key)
        if queue:
            answer: Any = queue.popleft()
        elif (handler := self._handler(recorded.method, recorded.path)) is not None:
            answer = handler(recorded)
            if asyncio.iscoroutine(answer):
                answer = await answer
        else:
            answer = Reply(404, {"error": {"message": f"no route for {recorded.method} {recorded.path}"}})
        if isinstance(answer, Drop):
            request.transport.close()
            return web.Response()  # never sent: the connection is gone
        if isinstance(answer, Stream):
            return await self._stream(request, answer)
        return await self._reply(answer)

    def _handler(self, method: str, path: str) -> Handler | None:
        handler = self._routes.get((method, path))
        if handler is not None:
            return handler
        for route_method, pattern, candidate in self._patterns:
            if route_method == method and pattern.fullmatch(path):
                return candidate
        return None

    @staticmethod
    async def _reply(answer: Reply) -> web.Response:
        if answer.delay:
            await asyncio.sleep(answer.delay)
        headers = {**FIXED_HEADERS, **answer.headers}
        if answer.json is not None:
            return web.json_response(answer.json, status=answer.status, headers=headers)
        return web.Response(body=answer.body, status=answer.status, headers=headers)

    @staticmethod
    async def _stream(request: web.Request, answer: Stream) -> web.StreamResponse:
        headers = {**FIXED_HEADERS, "Content-Type": answer.content_type, **answer.headers}
        response = web.StreamResponse(status=answer.status, headers=headers)
        await response.prepare(request)
        for index, piece in enumerate(answer.pieces):
            if answer.cut_after is not None and index >= answer.cut_after:
                break
            if answer.delay:
                await asyncio.sleep(answer.delay)
            await response.write(piece)
        if answer.cut_after is not None:
            # End the connection without the closing chunk: the client sees an incomplete response.
            request.transport.close()
            return response
        await response.write_eof()
        return response
