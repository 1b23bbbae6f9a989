"""The Tavily search route for the fake server: ``POST /search`` answers the results set with ``install``.

    install(server, results=[{"url": "https://a", "content": "...", "score": 0.9, "title": "A"}])

``client_class(server)`` is the real ``tavily.AsyncTavilyClient`` with the fake as its default endpoint
(the client has no endpoint setting of its own); tests put it in place of the library's class before the
first client is built for a key. Failures are scripted with ``error_reply`` (4xx).
"""

from __future__ import annotations

from typing import Any

from fakes.server import FakeServer, Recorded, Reply

SEARCH = "/search"


def body(results: list[dict[str, Any]] | None, query: str = "") -> dict[str, Any]:
    answer: dict[str, Any] = {"query": query, "response_time": 0.01}
    if results is not None:
        answer["results"] = results
    return answer


def error_reply(message: str, status: int = 400) -> Reply:
    return Reply(status, {"detail": {"error": message}})


def install(server: FakeServer, results: list[dict[str, Any]] | None = None) -> FakeServer:
    def search(request: Recorded) -> Reply:
        return Reply(200, body(results if results is not None else [], request.json.get("query", "")))

    server.route("POST", SEARCH, search)
    return server


def client_class(server: FakeServer):
    import tavily

    class LocalTavilyClient(tavily.AsyncTavilyClient):
        def __init__(self, *args: Any, api_base_url: str | None = None, **kwargs: Any) -> None:
            super().__init__(*args, api_base_url=api_base_url or server.url, **kwargs)

    return LocalTavilyClient
